#include "platform/wire/sniff.hpp"

#include <array>
#include <cstdint>

namespace platform::wire {
namespace {

constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";
constexpr std::string_view kTextHTML = "text/html; charset=utf-8";
constexpr std::string_view kOctetStream = "application/octet-stream";

using Bytes = std::string_view;

unsigned char at(Bytes d, std::size_t i) { return static_cast<unsigned char>(d[i]); }

bool isWhitespace(unsigned char c) { return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20; }

bool isBinaryByte(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

// A pattern with a mask: byte i of the data matches when (data[i] & mask[i]) == pattern[i].
struct MaskedPattern {
  Bytes pattern;
  Bytes mask;
  std::string_view type;
};

bool matchesMasked(Bytes data, Bytes pattern, Bytes mask) {
  if (data.size() < pattern.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if ((at(data, i) & static_cast<unsigned char>(mask[i])) != static_cast<unsigned char>(pattern[i])) return false;
  }
  return true;
}

// "<TAG" followed by a tag-terminating byte, letters compared without case, after leading
// whitespace.
bool matchesHTMLTag(Bytes data, Bytes tag) {
  std::size_t i = 0;
  while (i < data.size() && isWhitespace(at(data, i))) ++i;
  data.remove_prefix(i);
  if (data.size() < tag.size() + 1) return false;
  for (std::size_t j = 0; j < tag.size(); ++j) {
    unsigned char c = at(data, j);
    unsigned char t = static_cast<unsigned char>(tag[j]);
    if (t >= 'A' && t <= 'Z') c &= 0xDF;
    if (c != t) return false;
  }
  unsigned char end = at(data, tag.size());
  return end == 0x20 || end == 0x3E;
}

constexpr std::array<std::string_view, 17> kHTMLTags = {
    "<!DOCTYPE HTML", "<HTML",  "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE", "<A",
    "<STYLE",         "<TITLE", "<B",    "<BODY",   "<BR",     "<P",  "<!--"};

using namespace std::string_view_literals;

const std::array<MaskedPattern, 6> kOtherPatterns = {{
    {"<?xml"sv, "\xFF\xFF\xFF\xFF\xFF"sv, "text/xml; charset=utf-8"},
    {"%PDF-"sv, "\xFF\xFF\xFF\xFF\xFF"sv, "application/pdf"},
    {"%!PS-Adobe-"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "application/postscript"},
    {"\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16be"},
    {"\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16le"},
    {"\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, kTextPlain},
}};

const std::array<MaskedPattern, 14> kImageAndMediaPatterns = {{
    // Images.
    {"\x00\x00\x01\x00"sv, "\xFF\xFF\xFF\xFF"sv, "image/x-icon"},
    {"\x00\x00\x02\x00"sv, "\xFF\xFF\xFF\xFF"sv, "image/x-icon"},
    {"BM"sv, "\xFF\xFF"sv, "image/bmp"},
    {"GIF87a"sv, "\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/gif"},
    {"GIF89a"sv, "\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/gif"},
    {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/webp"},
    {"\x89PNG\x0D\x0A\x1A\x0A"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/png"},
    {"\xFF\xD8\xFF"sv, "\xFF\xFF\xFF"sv, "image/jpeg"},
    // Audio and video with a fixed signature.
    {"FORM\x00\x00\x00\x00\x41IFF"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/aiff"},
    {"ID3"sv, "\xFF\xFF\xFF"sv, "audio/mpeg"},
    {"OggS\x00"sv, "\xFF\xFF\xFF\xFF\xFF"sv, "application/ogg"},
    {"MThd\x00\x00\x00\x06"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "audio/midi"},
    {"RIFF\x00\x00\x00\x00\x41VI "sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "video/avi"},
    {"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/wave"},
}};

const std::array<MaskedPattern, 3> kArchivePatterns = {{
    {"\x1F\x8B\x08"sv, "\xFF\xFF\xFF"sv, "application/x-gzip"},
    {"PK\x03\x04"sv, "\xFF\xFF\xFF\xFF"sv, "application/zip"},
    {"Rar!\x1A\x07\x00"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "application/x-rar-compressed"},
}};

template <std::size_t N>
std::string_view matchTable(Bytes data, const std::array<MaskedPattern, N>& table) {
  for (const MaskedPattern& p : table) {
    if (matchesMasked(data, p.pattern, p.mask)) return p.type;
  }
  return {};
}

std::uint32_t bigEndian32(Bytes d, std::size_t i) {
  return (std::uint32_t{at(d, i)} << 24) | (std::uint32_t{at(d, i + 1)} << 16) | (std::uint32_t{at(d, i + 2)} << 8) |
         std::uint32_t{at(d, i + 3)};
}

bool isMP4(Bytes d) {
  if (d.size() < 12) return false;
  std::uint32_t boxSize = bigEndian32(d, 0);
  if (d.size() < boxSize || boxSize % 4 != 0) return false;
  if (d.substr(4, 4) != "ftyp") return false;
  if (d.substr(8, 3) == "mp4") return true;
  for (std::size_t read = 16; read < boxSize; read += 4) {
    if (d.substr(read, 3) == "mp4") return true;
  }
  return false;
}

// The length of the EBML variable-size integer at iter.
std::size_t vintSize(Bytes d, std::size_t iter) {
  unsigned mask = 128;
  std::size_t size = 1;
  while (size < 8 && iter + size <= d.size()) {
    if ((at(d, iter) & mask) != 0) break;
    mask >>= 1;
    ++size;
  }
  return size;
}

bool isWebM(Bytes d) {
  if (d.size() < 4 || bigEndian32(d, 0) != 0x1A45DFA3) return false;
  for (std::size_t iter = 4; iter + 1 < d.size() && iter < 38; ++iter) {
    if (at(d, iter) != 0x42 || at(d, iter + 1) != 0x82) continue;
    std::size_t i = iter + 2;
    if (i >= d.size()) return false;
    i += vintSize(d, i);
    if (i + 4 > d.size()) return false;
    // The doc type may be padded with leading zero bytes.
    while (i < d.size() && at(d, i) == 0) ++i;
    return d.substr(i, 4) == "webm";
  }
  return false;
}

constexpr unsigned kMPEG1 = 3;  // the version field of an MPEG-1 frame header

struct MP3Frame {
  unsigned version;
  std::uint32_t bitrate;
  std::uint32_t frequency;
  unsigned padding;
};

bool matchesMP3Header(Bytes d, std::size_t s) {
  if (d.size() < s + 4) return false;
  if (at(d, s) != 0xFF || (at(d, s + 1) & 0xE0) != 0xE0) return false;
  unsigned layer = (at(d, s + 1) & 0x06) >> 1;
  if (layer != 1) return false;  // layer III only
  unsigned bitRate = (at(d, s + 2) & 0xF0) >> 4;
  if (bitRate == 15) return false;
  unsigned sampleRate = (at(d, s + 2) & 0x0C) >> 2;
  return sampleRate != 3;
}

MP3Frame parseMP3Frame(Bytes d, std::size_t s) {
  static constexpr std::uint32_t kMP3Rates[16] = {0,      32000,  40000,  48000,  56000,  64000,  80000,  96000,
                                                  112000, 128000, 160000, 192000, 224000, 256000, 320000, 0};
  static constexpr std::uint32_t kMP25Rates[16] = {0,     8000,  16000, 24000,  32000,  40000,  48000,  56000,
                                                   64000, 80000, 96000, 112000, 128000, 144000, 160000, 0};
  static constexpr std::uint32_t kSampleRates[4] = {44100, 48000, 32000, 0};
  MP3Frame f{};
  f.version = (at(d, s + 1) & 0x18) >> 3;
  unsigned bitRateIndex = (at(d, s + 2) & 0xF0) >> 4;
  f.bitrate = f.version == kMPEG1 ? kMP3Rates[bitRateIndex] : kMP25Rates[bitRateIndex];
  f.frequency = kSampleRates[(at(d, s + 2) & 0x0C) >> 2];
  f.padding = (at(d, s + 2) & 0x02) >> 1;
  return f;
}

bool isMP3WithoutID3(Bytes d) {
  if (!matchesMP3Header(d, 0)) return false;
  MP3Frame f = parseMP3Frame(d, 0);
  if (f.frequency == 0) return false;
  std::uint32_t scale = f.version == kMPEG1 ? 144 : 72;
  std::size_t size = std::size_t{f.bitrate} * scale / f.frequency + (f.padding != 0 ? 1 : 0);
  if (size < 4 || size > d.size()) return false;
  return matchesMP3Header(d, size);
}

}  // namespace

std::string_view DetectContentType(std::string_view data) {
  if (data.size() > kSniffLength) data = data.substr(0, kSniffLength);

  for (std::string_view tag : kHTMLTags) {
    if (matchesHTMLTag(data, tag)) return kTextHTML;
  }
  if (auto t = matchTable(data, kOtherPatterns); !t.empty()) return t;
  if (auto t = matchTable(data, kImageAndMediaPatterns); !t.empty()) return t;
  if (isMP4(data)) return "video/mp4";
  if (isWebM(data)) return "video/webm";
  if (isMP3WithoutID3(data)) return "audio/mpeg";
  if (auto t = matchTable(data, kArchivePatterns); !t.empty()) return t;
  for (char c : data) {
    if (isBinaryByte(static_cast<unsigned char>(c))) return kOctetStream;
  }
  return kTextPlain;
}

}  // namespace platform::wire
