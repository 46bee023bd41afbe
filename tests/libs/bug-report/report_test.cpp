/*
 * Checks the JSON and Markdown forms of a bug report byte for byte, along with the names of
 * attachment roles. Several tests fill a Report by hand and compare the whole text, so a change in
 * spacing or member order fails them. One test goes the long way instead: it commits a real draft
 * and gives its report.json to jq and to a Python script, so the escaping is also judged by other
 * parsers.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "bug_report/report.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using bug_report::AttachmentRole;
using bug_report::Report;
using kestrun::test::TempDir;

// Binary mode keeps line endings as they are for the byte comparison. A file that cannot be opened
// reads as an empty string, so a missing golden file shows up as a mismatch.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The stream closes on return, so the bytes are in the file before attach or another process looks
// for them.
void spill(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

TEST(ReportJson, AnEmptyReportKeepsEveryMember) {
  Report report;
  report.application = "kestrun";
  report.created = "2024-03-05T06:07:08Z";
  // Empty lists stay on one line as [] and empty strings are written out, so a reader can look up
  // a member without first testing for it.
  EXPECT_EQ(bug_report::toJson(report),
            "{\n"
            "  \"format\": \"bug-report/1\",\n"
            "  \"application\": \"kestrun\",\n"
            "  \"created\": \"2024-03-05T06:07:08Z\",\n"
            "  \"summary\": \"\",\n"
            "  \"description\": \"\",\n"
            "  \"facts\": [],\n"
            "  \"attachments\": [],\n"
            "  \"reproduction\": {\n"
            "    \"summary\": \"\",\n"
            "    \"steps\": [],\n"
            "    \"command\": \"\"\n"
            "  }\n"
            "}\n");
}

TEST(ReportJson, NestingAndEscapes) {
  Report report;
  report.facts = {{"pad frame", "41"}};
  report.attachments = {{"a.png", AttachmentRole::screenshot, "two\nlines \x01 \"q\" \\ \t\r \x7f \xc3\xa9"}};
  report.reproduction = {"s", {"one"}, "c"};
  EXPECT_EQ(bug_report::toJson(report),
            "{\n"
            "  \"format\": \"bug-report/1\",\n"
            "  \"application\": \"\",\n"
            "  \"created\": \"\",\n"
            "  \"summary\": \"\",\n"
            "  \"description\": \"\",\n"
            "  \"facts\": [\n"
            "    {\n"
            "      \"name\": \"pad frame\",\n"
            "      \"value\": \"41\"\n"
            "    }\n"
            "  ],\n"
            "  \"attachments\": [\n"
            "    {\n"
            "      \"file\": \"a.png\",\n"
            "      \"role\": \"screenshot\",\n"
            "      \"label\": \"two\\nlines \\u0001 \\\"q\\\" \\\\ \\t\\r \x7f \xc3\xa9\"\n"
            "    }\n"
            "  ],\n"
            "  \"reproduction\": {\n"
            "    \"summary\": \"s\",\n"
            "    \"steps\": [\n"
            "      \"one\"\n"
            "    ],\n"
            "    \"command\": \"c\"\n"
            "  }\n"
            "}\n");
}

TEST(ReportJson, CommittedReportReadsBackThroughJqAndPython) {
  TempDir dir;
  std::string error;
  auto draft = bug_report::Draft::open(dir / "reports", "Kestrun \xe2\x80\x94 synth",
                                       std::chrono::system_clock::now(), error);
  ASSERT_TRUE(draft) << error;
  // The space after \x1f also ends the hex escape, which would otherwise take in any hex digits
  // that follow.
  const std::string label = "On \"screen\"\n\x01\x1f end \\ \xf0\x9f\x90\x9b";
  // Both files must be written before attach, which refuses a name with no regular file behind it.
  spill(draft->directory() / "screen.png", "png");
  spill(draft->directory() / "repro.pad", "pad");
  ASSERT_TRUE(draft->attach("screen.png", AttachmentRole::screenshot, label, error)) << error;
  ASSERT_TRUE(draft->attach("repro.pad", AttachmentRole::reproduction, "Pad recording from boot", error)) << error;
  draft->addFact("render path", "record\tdevice\r\n|");
  draft->setReproduction({"Replay it", {"one", "two"}, "KESTRUN_PAD_REPLAY=<report>/repro.pad \x7f"});
  const bug_report::PlayerText text{"Freeze on title \xc3\xa9\x02", "Line one\nLine \"two\"\t\\"};
  auto done = draft->commit(text, error);
  ASSERT_TRUE(done) << error;

  const fs::path json = *done / "report.json";
  const fs::path expected = dir / "expected";
  fs::create_directory(expected);
  // The expected values go to the script as raw bytes in files, which avoids a second layer of
  // quoting that could hide an escaping error.
  spill(expected / "summary", text.summary);
  spill(expected / "description", text.description);
  spill(expected / "application", "Kestrun \xe2\x80\x94 synth");
  spill(expected / "label0", label);
  spill(expected / "fact0", "record\tdevice\r\n|");
  spill(expected / "command", "KESTRUN_PAD_REPLAY=<report>/repro.pad \x7f");

  // With -e the exit status of jq follows its last result, and false or null gives 1. Status 0
  // therefore means that the file parsed and that every condition joined by and held.
  auto jq = kestrun::test::runProgram(
      {KESTRUN_JQ, "-e",
       ".format == \"bug-report/1\" and (.attachments | length) == 2 and .attachments[1].role == \"reproduction\" "
       "and .facts[0].name == \"render path\" and (.reproduction.steps | length) == 2",
       json.string()});
  EXPECT_EQ(jq.status, 0) << jq.output;
  auto python = kestrun::test::runProgram({KESTRUN_PYTHON, CHECK_REPORT_JSON, json.string(), expected.string()});
  EXPECT_EQ(python.status, 0) << python.output;
}

TEST(ReportMarkdown, MatchesTheGoldenFile) {
  Report report;
  report.application = "kestrun";
  report.created = "2024-03-05T06:07:08Z";
  report.summary = "Froze at the | gate";
  report.description = "The screen went black\nafter the boss.";
  // The cast value 7 has no named role, so the golden file also pins how such an attachment is
  // written.
  report.attachments = {{"screen.png", AttachmentRole::screenshot, "On screen"},
                        {"repro.pad", AttachmentRole::reproduction, "Pad recording from boot"},
                        {"owners.jsonl", AttachmentRole::context, "Owner journal"},
                        {"odd.bin", static_cast<AttachmentRole>(7), "code 7"}};
  // The backticks here, and the pipes and line breaks in the other fields, are characters that
  // Markdown could take as syntax.
  report.reproduction = {"Replay it.", {"Copy the card.", "Run the title."}, "KESTRUN_PAD_REPLAY=x ```quoted```"};
  report.facts = {{"pad frame", "41"}, {"two|lines", "a\nb"}};
  EXPECT_EQ(bug_report::toMarkdown(report), slurp(fs::path(BUG_REPORT_GOLDEN) / "README.md"));
}

TEST(ReportMarkdown, SectionsAppearOnlyWithContent) {
  Report report;
  report.application = "app";
  report.created = "now";
  report.summary = "S";
  // Without a description, attachments, reproduction or facts, only the title and the application
  // line remain.
  EXPECT_EQ(bug_report::toMarkdown(report), "# S\n\napp \u2014 now\n\n");

  // A picture block already ends in a blank line; fences grow past the longest run inside.
  report.attachments = {{"p.png", AttachmentRole::reference, "L"}};
  // The fence is one backtick longer than the longest run inside and never shorter than three: a
  // run of 3 gives 4, a run of 4 gives 5, none gives 3. A command that already ends in a line feed
  // gets no second one before the closing fence.
  const struct {
    const char* command;
    const char* block;
  } fences[] = {
      {"run ``` x", "````\nrun ``` x\n````\n\n"},
      {"run ```` x\n", "`````\nrun ```` x\n`````\n\n"},
      {"plain", "```\nplain\n```\n\n"},
  };
  for (const auto& f : fences) {
    report.reproduction = {"", {}, f.command};
    EXPECT_EQ(bug_report::toMarkdown(report),
              std::string("# S\n\napp \u2014 now\n\n## Attachments\n\n### L\n\n![L](p.png)\n\n## Reproduction\n\n") +
                  f.block);
  }
}

TEST(ReportRoles, NamesAndPictures) {
  // The numeric values are pinned as well, so a role inserted in the middle would fail here. 200
  // has no named role and falls back to context, which is not a picture.
  const struct {
    int value;
    const char* name;
    bool picture;
  } cases[] = {{0, "screenshot", true}, {1, "reference", true}, {2, "reproduction", false},
               {3, "context", false},   {200, "context", false}};
  for (const auto& c : cases) {
    const auto role = static_cast<AttachmentRole>(c.value);
    EXPECT_STREQ(bug_report::roleName(role), c.name);
    EXPECT_EQ(bug_report::isPicture(role), c.picture);
  }
}

}  // namespace
