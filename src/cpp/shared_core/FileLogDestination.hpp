// FileLogDestination.hpp: the log destination that appends each record to a log file, rotates
// the file by size and by age into numbered files (tool.log -> tool.1.log -> tool.2.log ...),
// deletes numbered files beyond a count or older than a number of days, and writes to standard
// error (with a one-time notice) whenever the file cannot be written.
//
// The file is opened for each record and closed after it. One mutex per destination lets one
// record through at a time; several destinations (also in other processes) may share a file, and
// take turns through a lock file beside it (the log file's name + ".lock").
// Nothing here reports an error to its caller.
#pragma once

#include <boost/date_time/posix_time/ptime.hpp>
#include <memory>
#include <string>

#include "shared_core/BoostAlias.hpp"
#include "shared_core/FilePath.hpp"
#include "shared_core/ILogDestination.hpp"

namespace brenlo::core::log {

// The settings of a file destination. The destination itself uses the directory, the size
// limit, the rotation and deletion days, the rotation count and the rotate flag, and applies the
// file mode (octal text such as "600") to a log file it creates; the other members are carried
// for the logging configuration.
class FileLogOptions {
 public:
  // Defaults: mode "600", 2.0 MB, 1 rotation day, 100 rotations, 30 deletion days, rotation on,
  // no pid, warn about syslog, log directory not forced.
  explicit FileLogOptions(FilePath directory);
  FileLogOptions(FilePath directory, bool warnSyslog);
  FileLogOptions(FilePath directory, std::string fileMode, double maxSizeMb, int rotationDays,
                 int maxRotations, int deletionDays, bool doRotation, bool includePid,
                 bool warnSyslog, bool forceLogDir);

  const FilePath& getDirectory() const { return m_directory; }
  const std::string& getFileMode() const { return m_fileMode; }
  double getMaxSizeMb() const { return m_maxSizeMb; }
  int getRotationDays() const { return m_rotationDays; }
  int getMaxRotations() const { return m_maxRotations; }
  int getDeletionDays() const { return m_deletionDays; }
  bool getDoRotation() const { return m_doRotation; }
  bool getIncludePid() const { return m_includePid; }
  bool getWarnSyslog() const { return m_warnSyslog; }
  bool getForceLogDir() const { return m_forceLogDir; }

  void setDirectory(const FilePath& directory) { m_directory = directory; }
  void setFileMode(const std::string& fileMode) { m_fileMode = fileMode; }
  void setMaxSizeMb(double maxSizeMb) { m_maxSizeMb = maxSizeMb; }
  void setRotationDays(int rotationDays) { m_rotationDays = rotationDays; }
  void setMaxRotations(int maxRotations) { m_maxRotations = maxRotations; }
  void setDeletionDays(int deletionDays) { m_deletionDays = deletionDays; }
  void setDoRotation(bool doRotation) { m_doRotation = doRotation; }
  void setWarnSyslog(bool warnSyslog) { m_warnSyslog = warnSyslog; }
  void setForceLogDir(bool forceLogDir) { m_forceLogDir = forceLogDir; }

 private:
  FilePath m_directory;
  std::string m_fileMode = "600";
  double m_maxSizeMb = 2.0;
  int m_rotationDays = 1;
  int m_maxRotations = 100;
  int m_deletionDays = 30;
  bool m_doRotation = true;
  bool m_includePid = false;
  bool m_warnSyslog = true;
  bool m_forceLogDir = false;
};

class FileLogDestination : public ILogDestination {
 public:
  // Writes to fileName + ".log" in the options' directory, which is created when missing (a
  // failure shows only when the first record falls back to standard error). An empty directory
  // places no file: every record goes to standard error, and the notice names the file and says
  // that it has no directory, followed by `noDirectoryCause` when the caller knows why (such as
  // "no home directory was found").
  FileLogDestination(const std::string& id, LogLevel level, LogMessageFormat format,
                     const std::string& fileName, FileLogOptions options, bool reloadable,
                     const std::string& noDirectoryCause = std::string());
  ~FileLogDestination() override;

  // Closes a stream that is still open.
  void refresh(const LogRefreshParams& params) override;
  void writeLog(LogLevel level, const std::string& text) override;

  // The log file's path text.
  std::string getLogFilePath() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> m_impl;
};

// The time of a log record line (the first line of a log file): the text form's leading
// "%Y-%m-%dT%H:%M:%S%FZ" stamp, the JSON form's "time" member, or the older "%d %b %Y %H:%M:%S"
// stamp before " [". The current UTC time when the line has none of them (or is empty).
brenlo_boost::posix_time::ptime parseLogRecordTime(const std::string& line);

}  // namespace brenlo::core::log
