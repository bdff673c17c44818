/*
 * Exercises the Logger through its public entry points and compares the exact records that reach
 * capturing destinations, standard error or a string stream. The Logger is one per process, so
 * tests lean on a fixture that supplies a default destination, `capture`, and the program id
 * "tool"; further destinations are added per test. Expectations compare whole record lists after
 * cutting off the time stamp, so a missing, extra or reordered record fails as well as a wrong
 * one. The later tests feed in lines of a real child process and errors from the conversion
 * helpers, to check that those paths end in the same records.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "core/SafeConvert.hpp"
#include "shared_core/LogTestSupport.hpp"
#include "shared_core/Logger.hpp"
#include "shared_core/StderrLogDestination.hpp"

namespace brenlo::core::log {
namespace {

using testing::CaptureDestination;
using testing::LoggerFixture;
using testing::StderrCapture;

// The record text after its time stamp.
std::string body(const std::string& line) {
  // The time stamp contains no blank, so the first one ends it: "2024-05-06T07:08:09Z [tool] INFO
  // x" becomes "[tool] INFO x". Text without a blank is returned whole.
  const auto blank = line.find(' ');
  return blank == std::string::npos ? line : line.substr(blank + 1);
}

std::vector<std::string> bodies(const CaptureDestination& destination) {
  std::vector<std::string> result;
  for (const std::string& text : destination.texts()) result.push_back(body(text));
  return result;
}

// Its own location, b.cpp:7, differs from the a.cpp:3 the tests log from, so a mix-up of the two
// would show in the record.
Error testError(const std::string& message = "bad") {
  return Error("test", 5, message, ErrorLocation("void g()", "b.cpp", 7));
}

using LoggerEntryPoints = LoggerFixture;

// Each call writes one record, and the expected list follows the order of the calls, so a new call
// needs its line at the same position.
TEST_F(LoggerEntryPoints, LevelsOfEveryFunction) {
  const Error error = testError();
  const ErrorLocation here("void f()", "a.cpp", 3);
  logError(error);
  logError(error, here);
  logError(error, "", here);
  logErrorAsWarning(error);
  logErrorAsInfo(error);
  logErrorAsDebug(error);
  logErrorAsTrace(error);
  logErrorMessage("e", "");
  logWarningMessage("w", here);
  // Properties come between the message and the location, giving "i [n: 1]; LOGGED FROM: ...".
  logInfoMessage("i", "", LogMessageProperties{{"n", 1}}, here);
  logDebugMessage("d");
  logTraceMessage("t", here);
  EXPECT_TRUE(logDebugMessageAndReturnTrue("d2", here));
  EXPECT_TRUE(logTraceMessageAndReturnTrue("t2", here));
  // Built from the error itself, so the test checks the framing of the record and does not depend
  // on how an Error words its text.
  const std::string text = error.asString();
  const std::vector<std::string> expected = {
      "[tool] ERROR " + text + "\n",
      "[tool] ERROR " + text + "; LOGGED FROM: void f() a.cpp:3\n",
      "[tool] ERROR " + text + "; LOGGED FROM: void f() a.cpp:3\n",
      "[tool] WARNING " + text + "\n",
      "[tool] INFO " + text + "\n",
      "[tool] DEBUG " + text + "\n",
      "[tool] TRACE " + text + "\n",
      "[tool] ERROR e\n",
      "[tool] WARNING w; LOGGED FROM: void f() a.cpp:3\n",
      "[tool] INFO i [n: 1]; LOGGED FROM: void f() a.cpp:3\n",
      "[tool] DEBUG d\n",
      "[tool] TRACE t; LOGGED FROM: void f() a.cpp:3\n",
      "[tool] DEBUG d2; LOGGED FROM: void f() a.cpp:3\n",
      "[tool] TRACE t2; LOGGED FROM: void f() a.cpp:3\n",
  };
  EXPECT_EQ(bodies(*capture), expected);
}

TEST_F(LoggerEntryPoints, ExpectedErrorWritesNothing) {
  Error error = testError();
  Error copy = error;
  copy.setExpected();  // shared record: the original is expected too
  logError(error);
  logError(error, ErrorLocation("void f()", "a.cpp", 3));
  // No such section is registered, so a record would fall back to the default set and show up in
  // `capture`; the empty list at the end therefore covers this call too.
  logError(error, "section", ErrorLocation("void f()", "a.cpp", 3));
  logErrorAsWarning(error);
  logErrorAsInfo(error);
  logErrorAsDebug(error);
  logErrorAsTrace(error);
  EXPECT_TRUE(capture->texts().empty());
}

TEST_F(LoggerEntryPoints, SuccessStillWritesARecord) {
  logErrorAsWarning(Success());
  // The blank after the level word stays although the message is empty.
  EXPECT_EQ(bodies(*capture), std::vector<std::string>{"[tool] WARNING \n"});
}

// `capture` takes both records, so the Logger's overall maximum lets them through and it is the
// destinations' own levels that are tested here.
TEST_F(LoggerEntryPoints, DestinationLevelFiltersRecords) {
  auto info = add("info", INFO);
  auto off = add("off", OFF);
  logInfoMessage("at its level");
  logDebugMessage("above its level");
  EXPECT_EQ(bodies(*info), std::vector<std::string>{"[tool] INFO at its level\n"});
  EXPECT_TRUE(off->texts().empty());
  EXPECT_EQ(capture->texts().size(), 2U);
}

TEST_F(LoggerEntryPoints, LazyProducerRunsOnlyWhenWanted) {
  // `capture` accepts DEBUG, so while it is registered the producer would be wanted and would run.
  removeLogDestination("capture");
  auto info = add("info", INFO);
  int calls = 0;
  auto producer = [&calls] {
    ++calls;
    return std::string("costly");
  };
  EXPECT_FALSE(isLogLevel(DEBUG));
  logDebugMessage(producer, "");
  // Covers the wrapped producer type; the line before passes a bare lambda through the same
  // template.
  logTraceMessage(LogMessageProducer(producer), "");
  EXPECT_EQ(calls, 0);
  // Adding a DEBUG destination raises the maximum from INFO, and the same producer now runs
  // exactly once.
  auto debug = add("debug", DEBUG);
  logDebugMessage(producer, "");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(bodies(*debug), std::vector<std::string>{"[tool] DEBUG costly\n"});
  // Relies on the DEBUG destination added above: if the level were not wanted, the producer would
  // not run and nothing would be thrown.
  EXPECT_THROW(logDebugMessage([]() -> std::string { throw std::runtime_error("producer"); }, ""),
               std::runtime_error);
}

TEST_F(LoggerEntryPoints, ProgramIdChangeIsAnnouncedWithTheOldId) {
  // Sets the id already in force, which must write nothing; the list below has room for just one
  // warning.
  setProgramId("tool");
  setProgramId("other");
  EXPECT_EQ(getProgramId(), "other");
  logInfoMessage("after");
  EXPECT_EQ(bodies(*capture),
            (std::vector<std::string>{"[tool] WARNING Changing the program id from tool to other\n",
                                      "[other] INFO after\n"}));
}

using LoggerRegistry = LoggerFixture;

TEST_F(LoggerRegistry, SectionRouting) {
  // Registered only under "audit", so it receives nothing from the default set, and `capture`
  // nothing that is routed to "audit".
  auto audit = add("audit-dest", TRACE, "audit");
  logInfoMessage("to audit", "audit");
  logInfoMessage("unknown section", "nosuch");
  // The located form has no section parameter, so it goes to the default set.
  logInfoMessage("located", ErrorLocation("void f()", "a.cpp", 3));
  logError(testError("sectioned"), "audit", ErrorLocation("void f()", "a.cpp", 3));
  EXPECT_EQ(audit->texts().size(), 2U);
  EXPECT_EQ(body(audit->texts()[0]), "[tool] INFO to audit\n");
  EXPECT_EQ(bodies(*capture),
            (std::vector<std::string>{"[tool] INFO unknown section\n",
                                      "[tool] INFO located; LOGGED FROM: void f() a.cpp:3\n"}));
}

TEST_F(LoggerRegistry, DuplicateRegistrationKeepsTheFirstAndSaysSo) {
  auto first = add("dup", INFO);
  // Uses a more detailed level than the first, so if it replaced the first or joined it, its text
  // list would not stay empty.
  auto second = std::make_shared<CaptureDestination>("dup", TRACE);
  addLogDestination(second);
  addLogDestination(second);
  add("dup", TRACE, "audit");  // the same id in a section is allowed
  auto third = std::make_shared<CaptureDestination>("dup", TRACE);
  // The duplicate is in the section, yet its notice is expected in `capture`, since notices go to
  // the default destinations.
  addLogDestination(third, "audit");
  logInfoMessage("x");
  EXPECT_TRUE(second->texts().empty());
  const std::string notice =
      "[tool] DEBUG Attempted to register a log destination that has already been registered "
      "with id dup\n";
  // The section notice is the plain one with its line end cut off and the section appended.
  // `first` is at INFO and so sees only the last record, not the DEBUG notices.
  EXPECT_EQ(bodies(*capture),
            (std::vector<std::string>{notice, notice,
                                      notice.substr(0, notice.size() - 1) + " to section audit\n",
                                      "[tool] INFO x\n"}));
  EXPECT_EQ(bodies(*first), std::vector<std::string>{"[tool] INFO x\n"});
}

TEST_F(LoggerRegistry, RemovalNotices) {
  removeLogDestination("nosuch");
  // The section is unknown as well as the id; the notice is the same as for an unknown id in a
  // known section.
  removeLogDestination("nosuch", "audit");
  EXPECT_EQ(bodies(*capture),
            (std::vector<std::string>{
                "[tool] DEBUG Attempted to unregister a log destination that has not been "
                "registered with id nosuch\n",
                "[tool] DEBUG Attempted to unregister a log destination that has not been "
                "registered to the specified section (audit) with id nosuch\n"}));
}

TEST_F(LoggerRegistry, RemovingAnIdEverywhereDropsEmptiedSections) {
  add("shared-id", TRACE, "audit");
  // The id is not in the default set, but finding it in "audit" counts, so no notice is expected.
  // With its only destination gone the section disappears, and the next "audit" record falls back
  // to `capture`.
  removeLogDestination("shared-id");
  logInfoMessage("back to default", "audit");
  EXPECT_EQ(bodies(*capture), std::vector<std::string>{"[tool] INFO back to default\n"});
}

TEST_F(LoggerRegistry, ReloadableClearing) {
  auto reloadable = add("reload", TRACE, "", LogMessageFormat::PRETTY, true);
  auto sectionReloadable = add("reload-audit", TRACE, "audit", LogMessageFormat::PRETTY, true);
  removeReloadableLogDestinations();
  logInfoMessage("default");
  logInfoMessage("to the emptied section", "audit");
  // Being empty also shows that the notice is written after the removal: a TRACE destination still
  // registered would have received it.
  EXPECT_TRUE(reloadable->texts().empty());
  EXPECT_TRUE(sectionReloadable->texts().empty());
  // The emptied section keeps its entry: its records reach nothing.
  EXPECT_EQ(bodies(*capture),
            (std::vector<std::string>{
                "[tool] DEBUG Cleared all previously registered log destinations marked as "
                "reloadable\n",
                "[tool] INFO default\n"}));
}

TEST_F(LoggerRegistry, MaxLevelIsRecomputedOnRemoval) {
  // Leaves INFO and TRACE as the only levels in play, so the maximum is TRACE before the clearing
  // and INFO after it.
  removeLogDestination("capture");
  auto info = add("info", INFO);
  auto trace = add("trace", TRACE, "", LogMessageFormat::PRETTY, true);
  EXPECT_TRUE(isLogLevel(TRACE));
  removeReloadableLogDestinations();
  EXPECT_FALSE(isLogLevel(DEBUG));
  EXPECT_TRUE(isLogLevel(INFO));
}

TEST_F(LoggerRegistry, RefreshReachesEveryDestination) {
  auto audit = add("audit-dest", TRACE, "audit");
  refreshAllLogDestinations();
  EXPECT_EQ(capture->refreshes, 1);
  EXPECT_EQ(audit->refreshes, 1);
}

TEST_F(LoggerRegistry, StderrDestinationLevels) {
  EXPECT_FALSE(hasStderrLogDestination());
  // OFF is also the answer when there is no such destination, so the level alone can't tell the
  // two cases apart.
  EXPECT_EQ(getStderrLogLevel(), OFF);
  auto stderrDestination =
      std::make_shared<StderrLogDestination>("stderr", WARNING, LogMessageFormat::PRETTY, false);
  addLogDestination(stderrDestination);
  EXPECT_TRUE(hasStderrLogDestination());
  EXPECT_EQ(getStderrLogLevel(), WARNING);
  setStderrLogLevel(ERROR);
  EXPECT_EQ(stderrDestination->getLogLevel(), ERROR);
  // The Logger outlives the test, and a destination left behind would go on writing to standard
  // error.
  removeLogDestination("stderr");
}

// Calls the destination directly, without the Logger, so only its own level filter is at work.
// "two" has no line end, which shows that none is added.
TEST(StderrLogDestinationTest, WritesRecordsAtOrBelowItsLevelUnchanged) {
  StderrLogDestination warning("w", WARNING, LogMessageFormat::PRETTY, false);
  StderrLogDestination off("o", OFF, LogMessageFormat::PRETTY, false);
  StderrCapture captured;
  warning.writeLog(ERROR, "one\n");
  warning.writeLog(WARNING, "two");
  warning.writeLog(INFO, "three\n");
  off.writeLog(ERROR, "four\n");
  EXPECT_EQ(captured.finish(), "one\ntwo");
}

// A destination that logs while it writes, as a file destination reporting its own trouble does.
class SelfLoggingDestination : public CaptureDestination {
 public:
  using CaptureDestination::CaptureDestination;
  void writeLog(LogLevel level, const std::string& text) override {
    // Stores the text first, so the outer record is kept even though the logging that follows
    // takes another route.
    CaptureDestination::writeLog(level, text);
    logErrorMessage("trouble inside the destination");
  }
};

TEST_F(LoggerRegistry, RecordFromInsideADestinationGoesToStandardError) {
  // With `capture` gone, "self" is the only destination, and the nested record has nowhere to go
  // but standard error.
  removeLogDestination("capture");
  auto self = std::make_shared<SelfLoggingDestination>("self", TRACE);
  addLogDestination(self);
  StderrCapture captured;
  // Dispatch to "self" marks the thread, its writeLog logs an ERROR, and that record is diverted.
  // Without the diversion the two calls would recurse without end.
  logInfoMessage("outer");
  const std::string err = captured.finish();
  removeLogDestination("self");
  EXPECT_EQ(bodies(*self), std::vector<std::string>{"[tool] INFO outer\n"});
  EXPECT_EQ(body(err), "[tool] ERROR trouble inside the destination\n");
}

TEST_F(LoggerRegistry, ErrorAsLogEntry) {
  const Error error = testError();
  EXPECT_EQ(body(errorAsLogEntry(error)), "[tool] ERROR " + error.asString() + "\n");
  std::ostringstream stream;
  // The line break inside the message must not survive: a record is one line, so the only "\n"
  // allowed is the last character.
  writeError(testError("two\r\nlines"), stream);
  EXPECT_EQ(stream.str().find('\r'), std::string::npos);
  EXPECT_EQ(stream.str().find('\n'), stream.str().size() - 1);
}

// Passthrough: record lines of a child program, read from its real output.
std::vector<std::string> childLines(const std::string& script) {
  std::vector<std::string> lines;
  // The script is run by the shell, so quoting in it follows shell rules. If the child can't be
  // started the list is empty, and the caller's size check reports it.
  FILE* child = ::popen(script.c_str(), "r");
  if (child == nullptr) return lines;
  // fgets keeps the line end, which the passthrough tests depend on. A line of more than 511
  // characters would arrive in several pieces, so scripts must print shorter ones.
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, child) != nullptr) lines.emplace_back(buffer);
  ::pclose(child);
  return lines;
}

using LoggerPassthrough = LoggerFixture;

TEST_F(LoggerPassthrough, TextLinesOfAChild) {
  auto audit = add("audit-dest", TRACE, "audit");
  auto errorsOnly = add("errors", ERROR);
  // printf repeats its format for each argument, so the six quoted arguments become six lines.
  const auto lines = childLines(
      "printf '%s\\n' '2024-05-06T07:08:09Z [tool] INFO started' 'no bracket here' 'x]' "
      "'2024-05-06T07:08:09Z [tool] warn odd' '2024-05-06T07:08:09Z [tool] OFF always' "
      "'2024-05-06T07:08:09Z [tool] ERROR failed'");
  // Stops the test on a wrong count, because the checks below index the records by line.
  ASSERT_EQ(lines.size(), 6U);
  for (const std::string& line : lines) writePassthroughLog("child", line);
  const auto records = capture->records();
  ASSERT_EQ(records.size(), 6U);
  EXPECT_EQ(records[0].text, "2024-05-06T07:08:09Z [tool, log-source: child] INFO started\n");
  EXPECT_EQ(records[0].level, INFO);
  // Without a "]" there is no place for the source name, so the line passes unchanged and counts
  // as DEBUG.
  EXPECT_EQ(records[1].text, "no bracket here\n");
  EXPECT_EQ(records[1].level, DEBUG);
  // "]" followed only by the line end: an empty level word.
  EXPECT_EQ(records[2].text, "x, log-source: child]\n");
  EXPECT_EQ(records[2].level, DEBUG);
  EXPECT_EQ(records[3].level, DEBUG);  // "warn" is no level word
  // OFF is accepted as a level word and compares as the lowest level, which is why this line also
  // reaches the ERROR destination.
  EXPECT_EQ(records[4].level, OFF);
  EXPECT_EQ(records[5].level, ERROR);
  EXPECT_TRUE(audit->texts().empty());  // passthrough goes to the default set only
  // OFF passes every destination; WARNING-and-below levels do not reach an ERROR destination.
  EXPECT_EQ(
      errorsOnly->texts(),
      (std::vector<std::string>{"2024-05-06T07:08:09Z [tool, log-source: child] OFF always\n",
                                "2024-05-06T07:08:09Z [tool, log-source: child] ERROR failed\n"}));
}

TEST_F(LoggerPassthrough, LineWithoutLineEndIsNotTerminated) {
  writePassthroughLog("child", "x]");  // the level word would start past the end: dropped
  writePassthroughLog("child", "x] INFO");
  // One record from two calls, and it ends as the input did: the line end is copied from the
  // input, not supplied.
  EXPECT_EQ(capture->texts(), std::vector<std::string>{"x, log-source: child] INFO"});
  EXPECT_EQ(capture->records()[0].level, INFO);
}

}  // namespace
}  // namespace brenlo::core::log

namespace brenlo::core::log {
namespace {

using ConversionFailures = testing::LoggerFixture;

// Checks that the conversion helper reports through the Logger as an ERROR with the location it
// was given.
TEST_F(ConversionFailures, AreLoggedAsErrorRecords) {
  safe_convert::detail::logConversionException("boom", "void f()", "a.cpp", 3);
  // A null exception text must give the "Unknown exception" wording; the different line number, 4,
  // ties each record to its call.
  safe_convert::detail::logConversionException(nullptr, "void f()", "a.cpp", 4);
  EXPECT_EQ(bodies(*capture),
            (std::vector<std::string>{
                "[tool] ERROR Unexpected exception: boom; LOGGED FROM: void f() a.cpp:3\n",
                "[tool] ERROR Unknown exception; LOGGED FROM: void f() a.cpp:4\n"}));
}

}  // namespace
}  // namespace brenlo::core::log
