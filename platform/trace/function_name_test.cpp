/*
 * Checks QualifiedName against a table of g++ and clang spellings, comparing each result with the
 * dotted name expected for it.
 */
#include "platform/trace/function_name.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace platform::trace {
namespace {

TEST(QualifiedName, Table) {
  // For "std::vector<int> ns::F<a::b>(const std::map<int, int>&) const" the trailing const goes
  // first, then the parameter list, then "<a::b>"; the last blank outside brackets ends the return
  // type, and "ns::F" becomes "ns.F".
  struct Case {
    std::string_view pretty;
    std::string_view want;
  } cases[] = {
      {"int main()", "main"},
      {"platform::http::ErrorCode orvantserver::OrvantServer::ListenAndServe()",
       "orvantserver.OrvantServer.ListenAndServe"},
      {"void ns::C::ServeHTTP(ns::C::ServeHTTP(int)::_ZN2ns1C9ServeHTTPEi.Frame*)", "ns.C.ServeHTTP"},
      {"void ns::T1(T) [with T = int]", "ns.T1"},
      {"ns::T1<int>(int)::<lambda()>", "ns.T1"},
      {"std::vector<int> ns::F<a::b>(const std::map<int, int>&) const", "ns.F"},
      {"void ns::C::operator()(int)", "ns.C.operator()"},
      // clang's spellings of the same names.
      {"void ns::(anonymous namespace)::C::M(const std::map<int, int> &) const", "ns.{anonymous}.C.M"},
      {"std::vector<int> ns::(anonymous namespace)::T1(T, int &&) [T = int]", "ns.{anonymous}.T1"},
      {"auto ns::(anonymous namespace)::T1(int, int &&)::(anonymous class)::operator()() const", "ns.{anonymous}.T1"},
      {"auto main()::(anonymous class)::operator()() const", "main"},
      {"task ns::D::Co()", "ns.D.Co"},
      {"int &ns::C::operator[](int)", "ns.C.operator[]"},
      {"", ""},
  };
  for (const auto& c : cases) {
    // Adds the input to a failure's message, as the expectation's line is the same for every row.
    SCOPED_TRACE(c.pretty);
    EXPECT_EQ(QualifiedName(c.pretty), c.want);
  }
}

}  // namespace
}  // namespace platform::trace
