// Each record: place the file, rotate when it is too big or its first record too old, append
// the record, close the file. Rotation shifts the chain of numbered files up from its far end
// (N.3.log -> N.4.log first), deleting the file that would pass the count limit and every file
// older than the deletion age on the way, and then moves the log file to N.1.log. Whatever
// fails sends the record to standard error instead; the first time also writes a notice.
//
// Several processes append to one log file (every run of a program shares its program's log), and
// several destinations of one process may too. Each record therefore takes the lock file beside
// the log (the log file's name + ".lock") for the whole of its size check, rotation and append:
// no two writers rotate at once, none moves a numbered file over one another has just made, and
// none appends to a file another is moving away. The file is opened afresh for each record under
// that lock, so a record always goes to the file the last rotation left in place. Where the lock
// file cannot be had (a directory that refuses new files, a file system without locks) records
// are written without it.
//
// A writer killed while it appends leaves its record cut, without its line end. Under the lock,
// each record therefore looks at the file's last byte first and starts with a line end when the
// file ends inside a line, so the next record is never glued to the fragment; and each record
// goes out in one write call, so a kill can cut only the record being written.
//
// A record that a file query logs while a record is being written reaches the Logger on the
// same thread; the Logger sends such nested records to standard error, so the destination's
// mutex (not re-entrant) is never asked for twice.
#include "shared_core/FileLogDestination.hpp"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/optional.hpp>
#include <boost/thread/lock_guard.hpp>
#include <boost/thread/mutex.hpp>
#include <iostream>
#include <locale>
#include <sstream>

#include "core/SafeConvert.hpp"
#include "shared_core/BoostAlias.hpp"
#include "shared_core/FileAppend.hpp"
#include "shared_core/FileLock.hpp"

namespace brenlo::core::log {

namespace pt = brenlo_boost::posix_time;

namespace {

bool parseTime(const std::string& text, const char* format, pt::ptime& out) {
  std::istringstream in(text);
  in.imbue(std::locale(std::locale::classic(), new pt::time_input_facet(format)));
  pt::ptime parsed(pt::not_a_date_time);
  in >> parsed;
  if (in.fail() || parsed.is_special()) return false;
  out = parsed;
  return true;
}

const char* const kRecordTimeFormat = "%Y-%m-%dT%H:%M:%S%FZ";

}  // namespace

pt::ptime parseLogRecordTime(const std::string& line) {
  const pt::ptime now = pt::microsec_clock::universal_time();
  if (line.empty()) return now;
  pt::ptime parsed;
  const auto blank = line.find(' ');
  if (blank != std::string::npos && parseTime(line.substr(0, blank), kRecordTimeFormat, parsed)) {
    return parsed;
  }
  const auto member = line.size() >= 7 ? line.find("\"time\":") : std::string::npos;
  if (member != std::string::npos) {
    const auto start = member + 8;
    const auto end = start <= line.size() ? line.find('"', start) : std::string::npos;
    if (end == std::string::npos) return now;
    return parseTime(line.substr(start, end - start), kRecordTimeFormat, parsed) ? parsed : now;
  }
  const auto bracket = line.find('[');
  if (bracket == std::string::npos || bracket == 0) return now;
  return parseTime(line.substr(0, bracket - 1), "%d %b %Y %H:%M:%S", parsed) ? parsed : now;
}

struct FileLogDestination::Impl {
  FileLogOptions options;
  FilePath logFile;
  std::string logFileName;
  std::string noDirectoryCause;
  bool noticeShown = false;
  brenlo_boost::mutex mutex;
  std::shared_ptr<std::ostream> stream;
  brenlo_boost::optional<pt::ptime> firstEntryTime;

  explicit Impl(FileLogOptions fileOptions) : options(std::move(fileOptions)) {}

  // False when the log file has no place. An empty directory (no home to find the default one
  // in) places none, so the records go to standard error and never into the current directory.
  bool refreshLogFilePath() {
    if (options.getDirectory().isEmpty()) {
      logFile = FilePath();
      return false;
    }
    return !options.getDirectory().completeChildPath(logFileName, logFile);
  }

  void closeStream() {
    if (stream) stream->flush();
    stream.reset();
  }

  // The log file as the fall-back notice names it: its path, or, when it has no directory to be
  // placed in, its name and why it has no place (an empty path would tell the reader nothing).
  std::string noticeFileText() const {
    if (!options.getDirectory().isEmpty()) return logFile.getAbsolutePath();
    std::string text = logFileName + " (it has no directory";
    if (!noDirectoryCause.empty()) text += ": " + noDirectoryCause;
    return text + ")";
  }

  void fallBack(const std::string& text) {
    if (!noticeShown) {
      noticeShown = true;
      std::cerr << "Unable to write to log file " << noticeFileText()
                << "; falling back to stderr. Check this location for missing "
                << "or misconfigured directory permissions." << std::endl;
    }
    std::cerr << text;
    std::cerr.flush();
  }

  // A log file (or lock file) this destination creates gets the configured mode (octal text such
  // as "600"), so the records are not left readable by others under a permissive umask.
  void applyFileMode(const FilePath& file) const {
    int mode = 0;
    try {
      std::size_t used = 0;
      mode = std::stoi(options.getFileMode(), &used, 8);
      if (used != options.getFileMode().size() || mode < 0 || mode > 0777) return;
    } catch (const std::exception&) {
      return;
    }
    brenlo_boost::system::error_code ignored;
    brenlo_boost::filesystem::permissions(
        brenlo_boost::filesystem::path(file.getAbsolutePathW()),
        static_cast<brenlo_boost::filesystem::perms>(mode), ignored);
  }

  // Opens the log file for one record of `recordSize` bytes, which the stream then writes out in
  // one call.
  bool openLogFile(std::size_t recordSize) {
    const bool existed = logFile.exists();
    if (logFile.ensureFile(false)) return false;
    if (!existed) applyFileMode(logFile);
    return !openForAppend(logFile, recordSize, stream);
  }

  // Whether the log file ends inside a line: the record of a writer killed while it wrote. The
  // next record then starts on a line of its own, so only the cut one is lost. A file that cannot
  // be read counts as ending with its line end.
  bool endsInsideALine() const {
    if (logFile.getSize() == 0) return false;
    std::shared_ptr<std::istream> in;
    if (logFile.openForRead(in) || !in) return false;
    char last = '\n';
    in->seekg(-1, std::ios::end);
    in->get(last);
    return in->good() && last != '\n';
  }

  // The record as it goes to the file, after the line end a cut record lacks.
  std::string recordText(const std::string& text) const {
    return endsInsideALine() ? "\n" + text : text;
  }

  FilePath numberedFile(const FilePath& file, int index) const {
    std::string base = file.getStem();
    base = base.substr(0, base.find('.'));
    return options.getDirectory().completePath(
        base + "." + safe_convert::numberToString<int>(index, true) + ".log");
  }

  // The first index, counted from 1, whose numbered file does not exist; false when the numbered
  // files run past the cap of 1000 that a count below 1000 keeps.
  bool findFreeIndex(int* freeIndex) const {
    for (int index = 1;; ++index) {
      if (options.getMaxRotations() < 1000 && index > 1000) return false;
      if (!numberedFile(logFile, index).exists()) {
        *freeIndex = index;
        return true;
      }
    }
  }

  // Gives `file` the numbered place `index`: removes it when that place is past the count kept or
  // the file is older than the deletion age, moves it there otherwise. False when the move fails.
  bool shiftToNumberedFile(const FilePath& file, int index) const {
    if (options.getMaxRotations() > 0 && index > options.getMaxRotations()) {
      file.remove();
      return true;
    }
    if (options.getDeletionDays() >= 1) {
      std::int64_t seconds = 0;
      file.getLastWriteTime(seconds);
      const pt::ptime now = pt::microsec_clock::universal_time();
      const pt::ptime written =
          seconds == 0 ? now : pt::from_time_t(static_cast<std::time_t>(seconds));
      if (now - written > pt::hours(24 * options.getDeletionDays())) {
        file.remove();
        return true;
      }
    }
    return !file.move(numberedFile(file, index), FilePath::MoveCrossDevice, false);
  }

  // Shifts the log file and its chain of numbered files N.1.log, N.2.log, ... up by one place,
  // starting at the far end of the chain so that each move finds its place free. A loop, not one
  // call per file: the chain can be as long as the directory holds files.
  bool rotateLogFile() {
    int freeIndex = 0;
    if (!findFreeIndex(&freeIndex)) return false;
    for (int index = freeIndex - 1; index >= 0; --index) {
      const FilePath file = index == 0 ? logFile : numberedFile(logFile, index);
      if (!shiftToNumberedFile(file, index + 1)) return false;
    }
    return true;
  }

  pt::ptime readFirstEntryTime() const {
    std::shared_ptr<std::istream> in;
    if (logFile.openForRead(in) || !in) return pt::microsec_clock::universal_time();
    try {
      in->exceptions(std::ios::badbit);
      std::string line;
      std::getline(*in, line);
      return parseLogRecordTime(line);
    } catch (const std::exception&) {
      return pt::microsec_clock::universal_time();
    }
  }

  bool shouldRotate() {
    const double size = static_cast<double>(logFile.getSize());
    if (size >= options.getMaxSizeMb() * 1048576.0) return true;
    if (options.getRotationDays() == 0) return false;
    const pt::time_duration limit = pt::hours(24 * options.getRotationDays());
    const pt::ptime now = pt::microsec_clock::universal_time();
    if (firstEntryTime && now - *firstEntryTime < limit) return false;
    firstEntryTime = readFirstEntryTime();
    return now - *firstEntryTime >= limit;
  }

  bool writeAndFlush(const std::string& text) {
    *stream << text;
    stream->flush();
    return stream->good();
  }

  // Takes the lock that writers of this log file share; without it (no lock file can be made or
  // locked there) the record is written unlocked.
  void lockLogFile(FileLock& lock) const {
    FilePath lockFile;
    if (options.getDirectory().completeChildPath(logFileName + ".lock", lockFile)) return;
    bool created = false;
    if (!lock.acquire(lockFile, &created) && created) applyFileMode(lockFile);
  }

  void write(const std::string& text) {
    if (!refreshLogFilePath()) {
      fallBack(text);
      return;
    }
    FileLock lock;
    lockLogFile(lock);
    if (options.getDoRotation() && shouldRotate() && !rotateLogFile()) {
      fallBack(text);
      return;
    }
    std::string record = recordText(text);
    if (!openLogFile(record.size())) {
      closeStream();
      fallBack(text);
      return;
    }
    if (!writeAndFlush(record)) {
      closeStream();
      // A record that cannot be written even after reopening goes to standard error rather than
      // being lost.
      record = recordText(text);
      if (!openLogFile(record.size()) || !writeAndFlush(record)) {
        closeStream();
        fallBack(text);
        return;
      }
    }
    closeStream();
  }
};

FileLogOptions::FileLogOptions(FilePath directory) : m_directory(std::move(directory)) {}

FileLogOptions::FileLogOptions(FilePath directory, bool warnSyslog)
    : m_directory(std::move(directory)), m_warnSyslog(warnSyslog) {}

FileLogOptions::FileLogOptions(FilePath directory, std::string fileMode, double maxSizeMb,
                               int rotationDays, int maxRotations, int deletionDays,
                               bool doRotation, bool includePid, bool warnSyslog, bool forceLogDir)
    : m_directory(std::move(directory)),
      m_fileMode(std::move(fileMode)),
      m_maxSizeMb(maxSizeMb),
      m_rotationDays(rotationDays),
      m_maxRotations(maxRotations),
      m_deletionDays(deletionDays),
      m_doRotation(doRotation),
      m_includePid(includePid),
      m_warnSyslog(warnSyslog),
      m_forceLogDir(forceLogDir) {}

FileLogDestination::FileLogDestination(const std::string& id, LogLevel level,
                                       LogMessageFormat format, const std::string& fileName,
                                       FileLogOptions options, bool reloadable,
                                       const std::string& noDirectoryCause)
    : ILogDestination(id, level, format, reloadable),
      m_impl(std::make_shared<Impl>(std::move(options))) {
  m_impl->logFileName = fileName + ".log";
  m_impl->noDirectoryCause = noDirectoryCause;
  m_impl->options.getDirectory().ensureDirectory();
  m_impl->refreshLogFilePath();
}

FileLogDestination::~FileLogDestination() {
  try {
    m_impl->closeStream();
  } catch (...) {
  }
}

void FileLogDestination::refresh(const LogRefreshParams& /*params*/) { m_impl->closeStream(); }

void FileLogDestination::writeLog(LogLevel level, const std::string& text) {
  if (!accepts(level)) return;
  brenlo_boost::lock_guard<brenlo_boost::mutex> hold(m_impl->mutex);
  try {
    m_impl->write(text);
  } catch (...) {
    m_impl->stream.reset();
  }
}

std::string FileLogDestination::getLogFilePath() const { return m_impl->logFile.getAbsolutePath(); }

}  // namespace brenlo::core::log
