/*
 * Starts the child with CreateProcessW on three pipes and collects its output on the pump_ thread.
 * One blocking reader per output pipe runs until that pipe ends; the pump then waits for the
 * process and publishes its exit code, so a status from wait() comes after all output.
 */
#include <windows.h>

#include <stdexcept>

#include "platform/command_line.hpp"
#include "platform/windows_text.hpp"
#include "support/process.hpp"

namespace portwick::test {

namespace {

void closeHandle(void*& h) {
  if (h != nullptr) CloseHandle(h);
  // Nulling the handle makes a repeated close harmless.
  h = nullptr;
}

// A pipe whose `childEnd` is inherited by the child and whose other end stays ours.
void makePipe(HANDLE& read, HANDLE& write, bool childReads) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  if (!CreatePipe(&read, &write, &sa, 0)) throw std::runtime_error("CreatePipe failed");
  // Both ends start out inheritable. If the child inherited our end of its input pipe, it would
  // never see the input end.
  SetHandleInformation(childReads ? write : read, HANDLE_FLAG_INHERIT, 0);
}

}  // namespace

Process::Process(std::vector<std::string> argv, std::map<std::string, std::string> env,
                 std::string input, bool closeInput) {
  HANDLE inRead, inWrite, outRead, outWrite, errRead, errWrite;
  makePipe(inRead, inWrite, true);
  makePipe(outRead, outWrite, false);
  makePipe(errRead, errWrite, false);

  // The environment block: NAME=VALUE entries in UTF-16, each ended by a zero, then one
  // more zero.
  std::wstring block;
  // A=1 and B=2 become A=1, zero, B=2, zero, and then the closing zero.
  for (const auto& [k, v] : env) {
    block += platform::widen(k + "=" + v);
    block += L'\0';
  }
  block += L'\0';
  // CreateProcessW may write to the command line, so it needs a buffer of its own.
  std::wstring commandLine = platform::widen(platform::windowsCommandLine(argv));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = inRead;
  si.hStdOutput = outWrite;
  si.hStdError = errWrite;
  PROCESS_INFORMATION pi{};
  const BOOL ok = CreateProcessW(platform::widen(argv[0]).c_str(), commandLine.data(), nullptr,
                                 nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW,
                                 block.data(), nullptr, &si, &pi);
  // The child has its copies; ours must go, or reading its output would never end.
  CloseHandle(inRead);
  CloseHandle(outWrite);
  CloseHandle(errWrite);
  in_ = inWrite;
  out_ = outRead;
  err_ = errRead;
  if (!ok) throw std::runtime_error("spawn failed: " + argv[0]);
  CloseHandle(pi.hThread);
  process_ = pi.hProcess;
  if (!input.empty()) write(input);
  if (closeInput) this->closeInput();
  pump_ = std::thread([this] { pump(); });
}

Process::~Process() {
  if (running()) kill();
  pump_.join();
  closeInput();
  closeHandle(process_);
}

void Process::pump() {
  auto drain = [this](HANDLE h, bool toErr) {
    char buf[65536];
    DWORD n = 0;
    while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) append(toErr, buf, n);
  };
  // ReadFile blocks, so reading the pipes in turn could stall a child that fills the other one.
  std::thread errReader([&] { drain(err_, true); });
  drain(out_, false);
  errReader.join();
  closeHandle(out_);
  closeHandle(err_);
  WaitForSingleObject(process_, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process_, &code);
  std::lock_guard lock(mu_);
  status_ = static_cast<int>(code);
  changed_.notify_all();
}

void Process::write(const std::string& s) {
  if (in_ == nullptr) return;
  DWORD n = 0;
  WriteFile(in_, s.data(), static_cast<DWORD>(s.size()), &n, nullptr);
}

void Process::closeInput() { closeHandle(in_); }

void Process::kill() {
  // 137 is what the POSIX version reports for SIGKILL (128 + 9).
  if (process_ != nullptr) TerminateProcess(process_, 137);
}

}  // namespace portwick::test
