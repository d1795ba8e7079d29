#include "net/http_server.h"
#include "net/http_server_framing.h"

namespace fenno {

namespace {

// A request this large gives its memory back instead of keeping it for the
// connection's next one.
constexpr std::size_t kKeptRequestBytes = 16384;

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

template <class T>
void clearKeepingSmall(T& v) {
  if (v.capacity() > kKeptRequestBytes) {
    T().swap(v);
  } else {
    v.clear();
  }
}

}  // namespace

std::string_view RequestHeaders::get(std::string_view lowerName) const {
  for (const Span& s : lines_) {
    if (std::string_view(bytes_.data() + s.at, s.nameSize) == lowerName)
      return std::string_view(bytes_.data() + s.at + s.nameSize, s.valueSize);
  }
  return {};
}

bool RequestHeaders::has(std::string_view lowerName) const {
  for (const Span& s : lines_) {
    if (std::string_view(bytes_.data() + s.at, s.nameSize) == lowerName) return true;
  }
  return false;
}

void RequestHeaders::add(std::string_view name, std::string_view value) {
  // A head is at most 64 KiB, so offsets fit; a caller building a request
  // by hand stays far below 4 GiB.
  lines_.push_back({static_cast<std::uint32_t>(bytes_.size()), static_cast<std::uint32_t>(name.size()),
                    static_cast<std::uint32_t>(value.size())});
  // Field names are ASCII; std::tolower would ask the locale per byte.
  for (char c : name) bytes_.push_back(lowerAscii(c));
  bytes_.append(value);
}

void RequestHeaders::clear() {
  clearKeepingSmall(bytes_);
  if (lines_.capacity() > http_framing::kMaxHeaderLines) {
    std::vector<Span>().swap(lines_);
  } else {
    lines_.clear();
  }
}

RequestHeaders::Line RequestHeaders::operator[](std::size_t i) const {
  const Span& s = lines_[i];
  return {std::string_view(bytes_.data() + s.at, s.nameSize),
          std::string_view(bytes_.data() + s.at + s.nameSize, s.valueSize)};
}

std::multimap<std::string, std::string> ServerRequest::query() const { return http_framing::parseQuery(rawQuery); }

void ServerRequest::clear() {
  method.clear();
  path.clear();
  headers.clear();
  clearKeepingSmall(body);
  bodyTruncated = false;
  bodyReadError = false;
  target.clear();
  rawQuery.clear();
  remoteAddr.clear();
}

}  // namespace fenno
