/*
 * Runs each path in one table through both CleanPath and IsCleanPath, so the two functions are
 * held to the same rules. A row gives the input and its canonical form.
 */
#include "platform/wire/path.hpp"

#include <gtest/gtest.h>

namespace platform::wire {
namespace {

TEST(CleanPath, Table) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (const Case& c : {
           Case{"", "/"},
           Case{"/", "/"},
           Case{"conn", "/conn"},
           Case{"//conn", "/conn"},
           Case{"/a//b///c", "/a/b/c"},
           Case{"/a/./b", "/a/b"},
           Case{"/a/.", "/a"},
           Case{"/a/b/..", "/a"},
           Case{"/a/../b", "/b"},
           Case{"/a/b/../", "/a/"},
           Case{"/..", "/"},
           Case{"/../../x", "/x"},
           Case{"/./", "/"},
           Case{"/x/", "/x/"},
           Case{"/x/..a/.b", "/x/..a/.b"},
           Case{"/.", "/"},
           Case{"/a/..", "/"},
           Case{"/a//", "/a/"},
           Case{"/a/b/.", "/a/b"},
           Case{"/...", "/..."},
           Case{"/a/.../b/", "/a/.../b/"},
           Case{"/a/.x/..y/", "/a/.x/..y/"},
       }) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanPath(c.in), c.out);
    // A path counts as clean exactly when cleaning leaves it unchanged: "/x/" is, "/a//" is not.
    // The string_view makes == compare characters, not pointers.
    EXPECT_EQ(IsCleanPath(c.in), std::string_view(c.in) == c.out);
  }
}

}  // namespace
}  // namespace platform::wire
