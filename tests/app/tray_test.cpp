/*
 * Checks how the tray's image, tooltip and pause item follow from a summary of the folders.
 * Hand-made summaries go to the wording functions, then to refresh, which gets the last look by
 * reference and returns an update when the new look differs. The last test starts one step
 * earlier, from a status overview that summary_of turns into a summary.
 */
#include "app/native/tray.h"

#include <gtest/gtest.h>

namespace fernhold::app::tray {
namespace {

// Takes the state before the folders, the reverse of the order in which Summary is filled.
Summary of(std::string state, std::vector<FolderSummary> folders) {
  return {std::move(folders), std::move(state)};
}

TEST(Tray, TooltipByTheFirstRowThatApplies) {
  struct Case {
    Summary summary;
    std::string tooltip;
  };
  // Having no folders outranks the state, so even "error" reads as not set up. A folder's two
  // counts are added: 2 and 3 give "5 files", a sum of 1 takes the singular, and 0 drops the
  // number. A state without wording of its own falls back to "up to date".
  const Case cases[] = {
      {of("synced", {}), "Fernhold: not set up yet"},
      {of("error", {}), "Fernhold: not set up yet"},
      {of("error", {{"error", 0, 0}, {"syncing", 3, 0}}), "Fernhold: needs attention"},
      {of("paused", {{"paused", 0, 0}, {"synced", 0, 0}}), "Fernhold: paused"},
      {of("syncing", {{"syncing", 1, 0}}), "Fernhold: syncing 1 file"},
      {of("syncing", {{"syncing", 2, 3}}), "Fernhold: syncing 5 files"},
      {of("syncing", {{"syncing", 0, 1}, {"paused", 0, 0}}), "Fernhold: syncing 1 file"},
      {of("syncing", {{"syncing", 0, 0}}), "Fernhold: syncing"},
      {of("starting", {{"starting", 4, 0}}), "Fernhold: starting"},
      {of("synced", {{"synced", 0, 0}}), "Fernhold: up to date"},
      {of("whatever", {{"synced", 0, 0}}), "Fernhold: up to date"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(tooltip(c.summary), c.tooltip) << c.summary.state;
}

TEST(Tray, ImagesAndThePauseItem) {
  EXPECT_EQ(image_for("error"), Image::error);
  EXPECT_EQ(image_for("syncing"), Image::syncing);
  EXPECT_EQ(image_for("starting"), Image::syncing);
  EXPECT_EQ(image_for("paused"), Image::paused);
  EXPECT_EQ(image_for("synced"), Image::synced);
  // The match is case-sensitive, and an unknown or empty state gets the synced image.
  EXPECT_EQ(image_for("Paused"), Image::synced);
  EXPECT_EQ(image_for(""), Image::synced);

  struct Case {
    Summary summary;
    std::string text;
  };
  // The overall state "paused" is not enough for "Resume syncing": one synced folder among paused
  // ones keeps the item at "Pause syncing".
  const Case cases[] = {
      {of("synced", {}), "Pause syncing"},
      {of("paused", {{"paused", 0, 0}}), "Resume syncing"},
      {of("paused", {{"paused", 0, 0}, {"paused", 0, 0}}), "Resume syncing"},
      {of("paused", {{"paused", 0, 0}, {"synced", 0, 0}}), "Pause syncing"},
      {of("error", {{"error", 0, 0}}), "Pause syncing"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(pause_text(c.summary), c.text);
}

TEST(Tray, ChangesOnlyWhenTheLookDoes) {
  // Carried through the whole test, so the order of the calls matters. While empty, any look
  // counts as a change; afterwards it equals the update last returned.
  std::optional<Update> last;
  auto first = refresh(of("synced", {}), last);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (Update{Image::synced, "Fernhold: not set up yet", "Pause syncing"}));
  EXPECT_EQ(last, first);
  EXPECT_FALSE(refresh(of("synced", {}), last));

  // One folder paused and one up to date, then the item pauses the other:
  // the tooltip stays "paused", the item must now offer to resume.
  auto some = refresh(of("paused", {{"paused", 0, 0}, {"synced", 0, 0}}), last);
  ASSERT_TRUE(some);
  EXPECT_EQ(*some, (Update{Image::paused, "Fernhold: paused", "Pause syncing"}));
  auto all = refresh(of("paused", {{"paused", 0, 0}, {"paused", 0, 0}}), last);
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, (Update{Image::paused, "Fernhold: paused", "Resume syncing"}));
  EXPECT_FALSE(refresh(of("paused", {{"paused", 0, 0}, {"paused", 0, 0}}), last));

  auto next = refresh(of("error", {{"error", 0, 0}}), last);
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, (Update{Image::error, "Fernhold: needs attention", "Pause syncing"}));
}

TEST(Tray, ReadsTheOverview) {
  status::FolderStatus a, b;
  a.state = status::FolderState::syncing;
  a.uploading_files = 2;
  a.incoming = 1;
  b.state = status::FolderState::paused;
  b.uploading_files = 7;  // a paused folder's backlog still counts
  const Summary s = summary_of(status::Overview{{a, b}, status::FolderState::syncing});
  EXPECT_EQ(s.state, "syncing");
  ASSERT_EQ(s.folders.size(), 2u);
  EXPECT_EQ(s.folders[0].state, "syncing");
  EXPECT_EQ(s.folders[1].state, "paused");
  // The first folder gives 2 + 1 and the second 7, together 10.
  EXPECT_EQ(tooltip(s), "Fernhold: syncing 10 files");
  EXPECT_EQ(summary_of(status::Overview{}).state, "synced");
}

}  // namespace
}  // namespace fernhold::app::tray
