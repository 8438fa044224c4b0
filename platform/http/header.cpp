#include "platform/http/header.hpp"

namespace platform::http {
namespace {

// Removed fields are dropped from the store once they hold more than this and more than half.
constexpr std::size_t kCompactAt = 4096;
constexpr std::size_t kTypicalBytes = 256;

void appendNumber(std::string& out, std::size_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

void canonicaliseInPlace(char* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (!IsTokenChar(p[i])) return;  // such a name stays as it is; nothing has changed yet
  }
  bool upper = true;
  for (std::size_t i = 0; i < n; ++i) {
    char& c = p[i];
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    upper = c == '-';
  }
}

std::size_t numberSize(std::size_t v) {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  canonicaliseInPlace(out.data(), out.size());
  return out;
}

void Header::append(std::string_view name, std::string_view value, bool canonicalise) {
  const char* b = store.data();
  auto inside = [&](std::string_view s) { return !s.empty() && s.data() >= b && s.data() < b + store.size(); };
  if (inside(name) || inside(value)) {
    // The store may move while it grows: copy what points into it first.
    std::string n(name), v(value);
    append(n, v, canonicalise);
    return;
  }
  // Most header blocks hold a handful of fields: one allocation instead of several growth steps.
  if (store.capacity() < kTypicalBytes) store.reserve(kTypicalBytes);
  appendNumber(store, name.size() * 2);
  std::size_t at = store.size();
  store.append(name);
  if (canonicalise) canonicaliseInPlace(store.data() + at, name.size());
  appendNumber(store, value.size());
  store.append(value);
  ++count;
}

void Header::Add(std::string_view name, std::string_view value) { append(name, value, true); }

void Header::Append(const Header& other) {
  for (const Field& f : other.Fields()) append(f.name, f.value, false);
}

void Header::kill(const Iterator& it) {
  std::size_t off = static_cast<std::size_t>(it.Record() - store.data());
  store[off] = static_cast<char>(store[off] | 1);
  --count;
  deadBytes += numberSize(it->name.size() * 2) + it->name.size() + numberSize(it->value.size()) + it->value.size();
}

void Header::afterRemoval() {
  if (deadBytes > kCompactAt && deadBytes * 2 > store.size()) Compact();
}

void Header::Compact() {
  std::string kept;
  kept.reserve(store.size() - deadBytes);
  std::swap(kept, store);
  std::size_t n = count;
  count = 0;
  deadBytes = 0;
  const char* b = kept.data();
  for (Iterator it(b, b + kept.size()), end(b + kept.size(), b + kept.size()); it != end; ++it) {
    append(it->name, it->value, false);
  }
  count = n;
  store.shrink_to_fit();
}

void Header::Set(std::string_view name, std::string_view value) {
  auto first = Fields().begin();
  for (; first != Fields().end() && !EqualFold(first->name, name); ++first) {
  }
  if (first == Fields().end()) {
    Add(name, value);
    return;
  }
  // The one value takes the place of the first; the store is made anew, which also covers a value
  // that points into it.
  Header made;
  made.store.reserve(store.size() + value.size());
  for (auto it = Fields().begin(); it != Fields().end(); ++it) {
    if (it == first) {
      made.append(it->name, value, false);
    } else if (!EqualFold(it->name, name)) {
      made.append(it->name, it->value, false);
    }
  }
  *this = std::move(made);
}

void Header::Del(std::string_view name) {
  EraseIf([&](const Field& f) { return EqualFold(f.name, name); });
}

std::string_view Header::Get(std::string_view name) const {
  for (const Field& f : Fields()) {
    if (EqualFold(f.name, name)) return f.value;
  }
  return {};
}

bool Header::Has(std::string_view name) const {
  for (const Field& f : Fields()) {
    if (EqualFold(f.name, name)) return true;
  }
  return false;
}

std::vector<std::string_view> Header::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const Field& f : Fields()) {
    if (EqualFold(f.name, name)) out.push_back(f.value);
  }
  return out;
}

}  // namespace platform::http
