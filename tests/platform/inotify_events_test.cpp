/*
 * Feeds made-up inotify events to a Translator and compares the steps it gives out, with no kernel
 * watch involved. The Translator keeps a table from watch numbers to paths, which turns an event's
 * number and name into a full path. A step sends a change, watches or unwatches a tree, or closes,
 * and the order of steps matters as much as their content. The source of a move is held back until
 * the next event or a flush shows whether its destination follows, so a run of events must end
 * with a flush.
 */
#include "platform/inotify_events.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>

#include <string>
#include <vector>

namespace fernhold::platform::inotify {
namespace {

// The folder /f (watch 1) with the directories d (2) and d/e (3).
Translator tree() {
  // The trailing slash is dropped: root() gives "/f", the same spelling under which watch 1 is
  // entered.
  Translator t("/f/");
  t.watched(1, "/f");
  t.watched(2, "/f/d");
  t.watched(3, "/f/d/e");
  return t;
}

std::vector<Step> steps_of(Translator& t, const std::vector<Event>& events) {
  std::vector<Step> out;
  for (const Event& e : events)
    t.feed(e, out);
  // A move source at the end of the events is still held. Without this flush, a file moved out of
  // the tree would give no step.
  t.flush(out);
  return out;
}

Step gone(std::string p) {
  return Step::send(Change::gone(std::move(p)));
}
Step appeared(std::string p) {
  return Step::send(Change::appeared(std::move(p)));
}
Step modified(std::string p) {
  return Step::send(Change::modified(std::move(p)));
}

TEST(InotifyEvents, MasksBecomeChanges) {
  struct Case {
    std::string what;
    std::vector<Event> events;
    std::vector<Step> steps;
  };
  const uint32_t dir = IN_ISDIR;
  // A possible unnamed file is one whose name is # followed by digits alone, so #123 is sent
  // conditionally while #12a and a bare # are not. A creation is sent plainly even for #7, since
  // it shows that the name exists. The end of watch 1, the folder itself, closes, while that of
  // watch 3 gives no step of its own.
  const std::vector<Case> cases = {
      {"create a file", {{1, IN_CREATE, 0, "a.txt"}}, {appeared("/f/a.txt")}},
      {"create a directory: watched before it is sent",
       {{2, IN_CREATE | dir, 0, "new"}},
       {Step::watch_tree("/f/d/new"), appeared("/f/d/new")}},
      {"write, metadata, close after writing",
       {{1, IN_MODIFY, 0, "a"}, {1, IN_ATTRIB, 0, "a"}, {3, IN_CLOSE_WRITE, 0, "b"}},
       {modified("/f/a"), modified("/f/a"), modified("/f/d/e/b")}},
      {"delete", {{2, IN_DELETE, 0, "x"}}, {gone("/f/d/x")}},
      {"writes to what may be an unnamed file are sent only if the name exists",
       {{1, IN_MODIFY, 0, "#123"},
        {1, IN_CLOSE_WRITE, 0, "#9"},
        {1, IN_ATTRIB, 0, "#12a"},
        {1, IN_MODIFY, 0, "#"},
        {1, IN_CREATE, 0, "#7"}},
       {Step::send_if_present(Change::modified("/f/#123")),
        Step::send_if_present(Change::modified("/f/#9")), modified("/f/#12a"), modified("/f/#"),
        appeared("/f/#7")}},
      {"metadata of a watched directory itself", {{2, IN_ATTRIB | dir, 0, ""}}, {modified("/f/d")}},
      {"a move inside the tree is gone, then appeared",
       {{1, IN_MOVED_FROM, 7, "A.txt"}, {1, IN_MOVED_TO, 7, "a.txt"}},
       {gone("/f/A.txt"), appeared("/f/a.txt")}},
      {"a file moved out of the tree", {{1, IN_MOVED_FROM, 7, "a"}}, {gone("/f/a")}},
      {"a file moved into the tree", {{1, IN_MOVED_TO, 7, "a"}}, {appeared("/f/a")}},
      {"a directory moved out loses its watches",
       {{1, IN_MOVED_FROM | dir, 8, "d"}},
       {Step::unwatch("/f/d"), gone("/f/d")}},
      {"a directory moved in is watched before it is sent",
       {{1, IN_MOVED_TO | dir, 9, "in"}},
       {Step::watch_tree("/f/in"), appeared("/f/in")}},
      {"a source without its destination is sent before the next event",
       {{1, IN_MOVED_FROM, 4, "a"}, {1, IN_CREATE, 0, "b"}, {1, IN_MOVED_TO, 5, "c"}},
       {gone("/f/a"), appeared("/f/b"), appeared("/f/c")}},
      {"cookies that differ are two moves",
       {{1, IN_MOVED_FROM, 4, "a"}, {1, IN_MOVED_TO, 5, "b"}},
       {gone("/f/a"), appeared("/f/b")}},
      {"a full queue is one rescan, after watching everything again",
       {{1, IN_CREATE, 0, "a"}, {-1, IN_Q_OVERFLOW, 0, ""}},
       {appeared("/f/a"), Step::watch_tree("/f"), Step::send(Change::rescan())}},
      {"a held move source goes before the rescan",
       {{1, IN_MOVED_FROM, 4, "a"}, {-1, IN_Q_OVERFLOW, 0, ""}},
       {gone("/f/a"), Step::watch_tree("/f"), Step::send(Change::rescan())}},
      {"events of unknown watches are dropped", {{42, IN_CREATE, 0, "a"}}, {}},
      {"the end of a subdirectory is its parent's to report",
       {{3, IN_DELETE_SELF, 0, ""}, {3, IN_IGNORED, 0, ""}, {2, IN_DELETE | dir, 0, "e"}},
       {gone("/f/d/e")}},
      {"the folder removed", {{1, IN_DELETE_SELF, 0, ""}}, {Step::close()}},
      {"the folder moved away", {{1, IN_MOVE_SELF, 0, ""}}, {Step::close()}},
      {"the folder's watch dropped", {{1, IN_IGNORED, 0, ""}}, {Step::close()}},
      {"reads and opens are not asked for, and say nothing",
       {{1, IN_ACCESS, 0, "a"}, {1, IN_OPEN, 0, "a"}, {1, IN_CLOSE_NOWRITE, 0, "a"}},
       {}},
  };
  for (const auto& c : cases) {
    // Events change the watch table and can leave it without d or the root, so the cases must not
    // share a translator.
    Translator t = tree();
    EXPECT_EQ(steps_of(t, c.events), c.steps) << c.what;
  }
}

TEST(InotifyEvents, TheMaskAsksForNoReadsOrOpens) {
  EXPECT_EQ(watch_mask() & (IN_ACCESS | IN_OPEN | IN_CLOSE_NOWRITE), 0u);
  EXPECT_NE(watch_mask() & IN_MOVED_FROM, 0u);
  // With IN_ONLYDIR the kernel refuses to watch a path that is not a directory, for instance when
  // a file has taken the name in the meantime.
  EXPECT_NE(watch_mask() & IN_ONLYDIR, 0u);
}

TEST(InotifyEvents, ADirectoryMovedInsideTheTreeKeepsItsWatchesUnderTheNewPath) {
  // The equal cookies, 3 and 3, join the two halves into one move, so there is no unwatch step as
  // there is for a directory that leaves the tree. The paths in the table are rewritten instead:
  // watch 3 goes from /f/d/e to /f/moved/e, and its later event for x is reported as /f/moved/e/x.
  Translator t = tree();
  std::vector<Step> out = steps_of(t, {{1, IN_MOVED_FROM | IN_ISDIR, 3, "d"},
                                       {1, IN_MOVED_TO | IN_ISDIR, 3, "moved"},
                                       {3, IN_CREATE, 0, "x"}});
  // Walked again under its new path, for what below it has no watch.
  EXPECT_EQ(out, (std::vector<Step>{Step::watch_tree("/f/moved"), gone("/f/d"),
                                    appeared("/f/moved"), appeared("/f/moved/e/x")}));
  EXPECT_EQ(t.under("/f/moved"), (std::vector<int>{2, 3}));
  EXPECT_TRUE(t.under("/f/d").empty());
  EXPECT_EQ(t.size(), 3u);
}

TEST(InotifyEvents, WatchTableByPath) {
  Translator t = tree();
  // Both names begin with "/f/d" but are siblings of d, not below it. They also sort on either
  // side of "/f/d/", since '-' comes before '/' and '0' after it, so a lookup by bare prefix or by
  // one sorted range from d would pick up wrong watches.
  t.watched(4, "/f/d0");
  t.watched(5, "/f/d-x");
  EXPECT_EQ(t.under("/f/d"), (std::vector<int>{2, 3}));
  // The folder's own watch counts as under it, which makes 1 to 5.
  EXPECT_EQ(t.under("/f").size(), 5u);
  EXPECT_TRUE(t.watching("/f/d0"));
  // Forgetting a directory drops that one watch. The watch of d/e below it stays and is still
  // found under /f/d, though d itself has none.
  t.forget(2);
  EXPECT_EQ(t.under("/f/d"), (std::vector<int>{3}));
  // A watch seen again under another path moved there.
  t.watched(3, "/f/e");
  EXPECT_TRUE(t.under("/f/d").empty());
  EXPECT_EQ(t.under("/f/e"), std::vector<int>{3});
  EXPECT_EQ(t.root(), "/f");
}

}  // namespace
}  // namespace fernhold::platform::inotify
