#pragma once

#include <functional>
#include <mutex>

namespace portwick::platform {

// What passes between a long-running command and whoever runs it for the system (the
// service runner): the command says when what it runs is loaded, and is asked to read it
// again or to stop. The requests come from the runner's thread; a handler returns at once,
// handing the work over to the command's own thread (a post to its event loop, a stop of
// it), and never calls back in here. Handlers never run at the same time as each other or
// after their hook is gone.
class CommandControl {
 public:
  using Handler = std::function<void()>;

  // Keeps a handler installed for its own lifetime.
  class [[nodiscard]] Hook {
   public:
    Hook() = default;
    Hook(Hook&& other) noexcept;
    Hook& operator=(Hook&& other) noexcept;
    Hook(const Hook&) = delete;
    Hook& operator=(const Hook&) = delete;
    // Waits for a running handler to return; none is called afterwards.
    ~Hook();

   private:
    friend class CommandControl;
    Hook(CommandControl* owner, Handler CommandControl::*slot) : owner_(owner), slot_(slot) {}
    CommandControl* owner_ = nullptr;
    Handler CommandControl::*slot_ = nullptr;
  };

  // `onReady` is called (once, on the command's thread) when the command reports ready().
  explicit CommandControl(Handler onReady = {}) : onReady_(std::move(onReady)) {}
  CommandControl(const CommandControl&) = delete;
  CommandControl& operator=(const CommandControl&) = delete;

  // The command's side. A reload asked for while no handler is installed is dropped; a
  // stop asked for before onStop is kept, and the handler runs at once when installed.
  Hook onReload(Handler handler);
  Hook onStop(Handler handler);
  // What the command runs is loaded and running; later calls do nothing.
  void ready();

  // The runner's side.
  void requestReload();
  void requestStop();
  bool stopRequested() const;
  bool isReady() const;

 private:
  void remove(Handler CommandControl::*slot);

  mutable std::mutex mu_;  // held while a handler runs: handlers never call back in here
  Handler onReady_;
  Handler reload_;
  Handler stop_;
  bool stopRequested_ = false;
  bool ready_ = false;
};

}  // namespace portwick::platform
