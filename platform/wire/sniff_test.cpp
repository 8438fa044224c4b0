#include "platform/wire/sniff.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace platform::wire {
namespace {

using namespace std::string_literals;

TEST(DetectContentType, Table) {
  struct Case {
    const char* name;
    std::string data;
    std::string_view type;
  };
  const std::vector<Case> cases = {
      {"empty", "", "text/plain; charset=utf-8"},
      {"plain text", "hello, world\n", "text/plain; charset=utf-8"},
      {"html doctype", "<!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {"html after whitespace", " \t\r\n<HtMl>", "text/html; charset=utf-8"},
      {"html tag needs terminator", "<htmlx>", "text/plain; charset=utf-8"},
      {"html comment", "<!-- x -->", "text/html; charset=utf-8"},
      {"link", "<a href=\"/x\">x</a>", "text/html; charset=utf-8"},
      {"xml", "<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"pdf", "%PDF-1.7", "application/pdf"},
      {"postscript", "%!PS-Adobe-3.0", "application/postscript"},
      {"utf-16be bom", "\xFE\xFF\x00h"s, "text/plain; charset=utf-16be"},
      {"utf-16le bom", "\xFF\xFEh\x00"s, "text/plain; charset=utf-16le"},
      {"utf-8 bom", "\xEF\xBB\xBFhi", "text/plain; charset=utf-8"},
      {"png", "\x89PNG\r\n\x1A\n\x00\x00"s, "image/png"},
      {"jpeg", "\xFF\xD8\xFF\xE0"s, "image/jpeg"},
      {"gif", "GIF89a...", "image/gif"},
      {"webp", "RIFF\x10\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {"bmp", "BM\x00\x00"s, "image/bmp"},
      {"icon", "\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
      {"wave", "RIFF\x10\x00\x00\x00WAVEfmt "s, "audio/wave"},
      {"avi", "RIFF\x10\x00\x00\x00\x41VI LIST"s, "video/avi"},
      {"ogg", "OggS\x00\x02"s, "application/ogg"},
      {"mp3 with id3", "ID3\x03\x00"s, "audio/mpeg"},
      {"mp4",
       "\x00\x00\x00\x18"
       "ftypmp42\x00\x00\x00\x00mp42isom"s,
       "video/mp4"},
      {"mp4 brand later",
       "\x00\x00\x00\x18"
       "ftypisom\x00\x00\x00\x00iso2mp41"s,
       "video/mp4"},
      {"webm", "\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\x82\x84webm"s, "video/webm"},
      {"gzip", "\x1F\x8B\x08\x00"s, "application/x-gzip"},
      {"zip", "PK\x03\x04"s, "application/zip"},
      {"rar", "Rar!\x1A\x07\x00"s, "application/x-rar-compressed"},
      {"binary", "ab\x00\x01"s, "application/octet-stream"},
      {"escape is not binary", "\x1B[31mred", "text/plain; charset=utf-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DetectContentType(c.data), c.type);
  }
}

TEST(DetectContentType, MP3WithoutID3NeedsTwoFrameHeaders) {
  // MPEG-1 layer III, 128 kbit/s, 44.1 kHz: frames of 417 bytes.
  std::string frame = "\xFF\xFB\x90\x00"s + std::string(413, '\x01');
  EXPECT_EQ(DetectContentType(frame + frame), "audio/mpeg");
  EXPECT_EQ(DetectContentType(frame), "application/octet-stream");
}

TEST(DetectContentType, LooksOnlyAtTheFirstBytes) {
  std::string text(kSniffLength, 'a');
  EXPECT_EQ(DetectContentType(text + std::string(1, '\0')), "text/plain; charset=utf-8");
  text.back() = '\0';
  EXPECT_EQ(DetectContentType(text), "application/octet-stream");
}

}  // namespace
}  // namespace platform::wire
