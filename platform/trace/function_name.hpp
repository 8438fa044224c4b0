#pragma once

#include <string>
#include <string_view>

namespace platform::trace {

// Turns what std::source_location::function_name() gives into a qualified name with "." between
// its components, so that the text after the last "." is the function's own name: the return
// type, the parameter list and template arguments are dropped, and g++'s coroutine actor and
// ramp names give the coroutine's own name. Pure.
std::string QualifiedName(std::string_view prettyFunction);

// QualifiedName of what std::source_location::function_name() gives, made once per function and
// kept for the life of the process; a small cache per thread finds it without a lock.
std::string_view LastingQualifiedName(const char* prettyFunction);

}  // namespace platform::trace
