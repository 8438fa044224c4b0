#include "vesk/chain/chainer.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <source_location>
#include <string>
#include <string_view>

#include "platform/log/log.hpp"

namespace vesk::chain {
namespace {

using FuncPointer = platform::http::Handler (*)(platform::http::Handler);

constexpr std::string_view kUnsupported = "Unsupported now: ";
constexpr std::string_view kNoValue = "<nil>";
constexpr std::string_view kNoFunction = " holding no function";
constexpr int kSetupErrorStatus = 2;

std::string readableName(const std::type_info& type) {
  int status = 0;
  char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string out = status == 0 && name != nullptr ? name : type.name();
  std::free(name);
  return out;
}

// A set-up error: the chain is only ever given what the program itself wrote. The message goes
// through the process-wide logger, like every other line of the process.
[[noreturn]] void refuse(const std::string& what, std::source_location loc = std::source_location::current()) {
  std::string text = std::string(kUnsupported) + what;
  platform::log::Default().Output(text, loc);
  platform::log::Stderr().Flush();
  std::_Exit(kSetupErrorStatus);
}

}  // namespace

void Chain::AddAny(const std::any& arg) {
  if (!arg.has_value()) refuse(std::string(kNoValue));
  if (const Func* f = std::any_cast<Func>(&arg)) {
    if (!*f) refuse(readableName(arg.type()) + std::string(kNoFunction));
    chain.push_back(*f);
    return;
  }
  if (const FuncPointer* p = std::any_cast<FuncPointer>(&arg)) {
    if (*p == nullptr) refuse(readableName(arg.type()) + std::string(kNoFunction));
    chain.emplace_back(*p);
    return;
  }
  refuse(readableName(arg.type()));
}

platform::http::Handler Chain::Build(platform::http::Handler handler) const {
  for (auto f = chain.rbegin(); f != chain.rend(); ++f) handler = (*f)(std::move(handler));
  return handler;
}

}  // namespace vesk::chain
