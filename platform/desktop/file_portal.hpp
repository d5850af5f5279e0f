// The desktop's file chooser: open and save dialogs through xdg-desktop-portal over D-Bus.
//
// A PickRequest is built on the UI thread and sent; the dialog then runs on a worker thread of the
// caller's naming (never the UI thread) and exactly one answer arrives on the returned receiver —
// a chosen path or opened file, "cancelled", or an error with a display text. When no portal (or no
// session bus) is running the answer is an error, quickly; the worker never waits for a dialog
// that cannot appear. Dropping the receiver closes the dialog and discards the late answer.
//
//   auto answers = PickRequest::save("Save attachment", "Save", "report.pdf")
//                      .thread_name("mail-portal-save-attachment")
//                      .filter(FileFilter::all_files())
//                      .send();
//   ... later, in sync: answers.try_recv()
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/channel.hpp"
#include "base/result.hpp"

namespace vemo::ui {

// One named filter of the dialog: shell-style patterns such as "*.pdf".
struct FileFilter {
  std::string name;
  std::vector<std::string> patterns;

  static FileFilter all_files();  // "All files", "*"
};

// An owned, open file descriptor; closed when destroyed.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd_(fd) {}
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  FileHandle(FileHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileHandle& operator=(FileHandle&& other) noexcept;
  ~FileHandle();

  int fd() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void close();

 private:
  int fd_ = -1;
};

// A file chosen in an open dialog, already opened read-only on the worker thread.
class OpenedFile {
 public:
  OpenedFile(FileHandle file, std::string display_name, std::filesystem::path path)
      : file_(std::move(file)), display_name_(std::move(display_name)), path_(std::move(path)) {}

  const std::string& display_name() const { return display_name_; }  // the file name, for status texts
  const std::filesystem::path& path() const { return path_; }
  // The open handle, positioned at the start of the file.
  FileHandle into_file() && { return std::move(file_); }

 private:
  FileHandle file_;
  std::string display_name_;
  std::filesystem::path path_;
};

// The user dismissed the dialog.
struct PickCancelled {
  bool operator==(const PickCancelled&) const = default;
};

using SavePick = std::variant<std::filesystem::path, PickCancelled, Error>;
using OpenPick = std::variant<OpenedFile, PickCancelled, Error>;

class PickRequest {
 public:
  enum class Kind { open, save };

  static PickRequest save(std::string title, std::string accept_label, std::string suggested_name);
  static PickRequest open(std::string title, std::string accept_label);

  // The worker thread's name (the operating system keeps its first 15 bytes).
  PickRequest& thread_name(std::string name);
  PickRequest& filter(FileFilter filter);

  // A save request answers the chosen destination path; an open request answers the chosen
  // file's path. One answer, then the channel closes.
  Receiver<SavePick> send() const;
  // An open request answers the chosen file opened for reading. (A save request answers an error.)
  Receiver<OpenPick> send_open_file() const;

  Kind kind() const { return kind_; }
  const std::string& title() const { return title_; }
  const std::string& accept_label() const { return accept_label_; }
  const std::string& suggested_name() const { return suggested_name_; }
  const std::string& worker_name() const { return thread_name_; }
  const std::vector<FileFilter>& filters() const { return filters_; }

 private:
  PickRequest(Kind kind, std::string title, std::string accept_label, std::string suggested_name);

  Kind kind_;
  std::string title_;
  std::string accept_label_;
  std::string suggested_name_;
  std::string thread_name_ = "vemo-portal";
  std::vector<FileFilter> filters_;
};

}  // namespace vemo::ui
