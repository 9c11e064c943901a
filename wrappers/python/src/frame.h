// The method frame every call from Python runs in: the entry guard that turns an engine
// stop (qd::Fatal) into the panic exception, argument matching by parameter descriptions,
// the per-object borrow flag, the call gate of a DB, and the mapping of engine errors to
// OSError.
#pragma once
#include <cxxabi.h>

#include <cstdint>
#include <exception>
#include <new>
#include <string>
#include <string_view>
#include <thread>

#include "pyutil.h"
#include "util/result.h"

namespace qdpy {

// ---- panic exception ----

// Creates the panic exception class (a subclass of OSError, so that `except OSError` and
// `except Exception` catch it as they catch every other error of a call) once per process.
// Not exported from the module.
bool init_panic_exception();
PyObject* panic_exception();
// Sets the panic exception with `message` as its argument.
void raise_panic(std::string_view message);
// Raises OSError(message): args is the one-element tuple, errno is None.
PyObject* raise_os_error(std::string_view message);

// Runs `f` (returning a new reference or nullptr with an exception set) with the engine's
// stop and any stray C++ exception turned into Python exceptions. RAII guards inside `f`
// (borrows, owned references) are released while unwinding. The unwinding of a thread that
// the interpreter ends (a daemon thread taking the interpreter lock back at exit) goes on
// through: held here, it stopped the process ("FATAL: exception not rethrown").
template <class F>
PyObject* guarded(F&& f) {
  try {
    return f();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const qd::Fatal& e) {
    raise_panic(e.message);
  } catch (const qd::TextTooLong& e) {
    raise_os_error(e.message);
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    raise_panic(e.what());
  } catch (...) {
    raise_panic("quendal: unknown failure inside a call");
  }
  return nullptr;
}

// ---- errors ----

// Every engine, JSON-reader and I/O error reaches Python as OSError with its text.
PyObject* raise_engine_error(const qd::Error& e);
PyObject* raise_closed();  // OSError "DB is closed"
PyObject* raise_type_error(std::string_view message);
PyObject* raise_overflow_error(std::string_view message);
// TypeError "argument '<name>': <message>".
PyObject* raise_arg_error(const char* name, std::string_view message);
// If the pending exception is a TypeError, OverflowError or ValueError, re-raises it as
// that class with "argument '<name>': <its message>"; any other stays as it is.
void prefix_pending_arg_error(const char* name);

// ---- argument matching ----

// A method's parameters: every one positional-or-keyword; the first `required` have no
// default, the rest default to None. Messages are prefixed with the qualified name
// `owner`.`name`, as in "DB.put() missing ...".
struct Params {
  const char* owner;
  const char* name;
  const char* const* names;
  int count;
  int required;
  // The default each optional parameter shows in the signature line, by position; null
  // (the array or an entry) shows "None".
  const char* const* defaults = nullptr;
};

// The signature line that starts a docstring, so that help() and inspect show the
// parameters: "put($self, key, json)\n--\n\n"; `title` replaces the method name (a class
// docstring names the class) and `receiver` adds "$self".
std::string text_signature(const char* title, const Params& p, bool receiver);

// Fills out[0..count) with borrowed references (nullptr for an absent optional argument).
// On failure raises TypeError and returns false.
bool match_args(const Params& p, PyObject* args, PyObject* kwargs, PyObject** out);

// ---- borrow flag ----

enum class BorrowKind { Shared, Exclusive };

// 0 free, > 0 shared borrows in progress, -1 exclusively borrowed.
using BorrowFlag = int64_t;

// Whether a borrow of `kind` may be taken beside those the flag counts; taking and giving
// back one.
inline bool borrow_fits(BorrowFlag flag, BorrowKind kind) {
  return kind == BorrowKind::Shared ? flag >= 0 : flag == 0;
}
inline void borrow_take(BorrowFlag& flag, BorrowKind kind) { flag = kind == BorrowKind::Exclusive ? -1 : flag + 1; }
inline void borrow_give_back(BorrowFlag& flag, BorrowKind kind) { flag = kind == BorrowKind::Exclusive ? 0 : flag - 1; }

// Takes a borrow of an object that only shared borrows take (Hit, EdgeHit, PreparedQuery),
// for the life of the guard. When the flag forbids it, raises RuntimeError ("Already
// borrowed" / "Already mutably borrowed") and ok() is false.
class Borrow {
 public:
  Borrow(BorrowFlag& flag, BorrowKind kind);
  ~Borrow() {
    if (flag_) borrow_give_back(*flag_, kind_);
  }
  Borrow(const Borrow&) = delete;
  Borrow& operator=(const Borrow&) = delete;
  bool ok() const { return flag_ != nullptr; }

 private:
  BorrowFlag* flag_ = nullptr;
  BorrowKind kind_;
};

// ---- the call gate of a DB ----

// A DB serves one writing call (an exclusive borrow) or any number of reading calls (shared
// borrows) at a time. A call of another thread that finds it taken waits, without the
// interpreter lock, and calls are let in in the order they came. A call of the thread that
// holds the DB (Python code that a call runs, such as a sequence's __getitem__, calling the
// same DB again) cannot wait for itself: unless both only read, it is refused with
// RuntimeError ("Already borrowed: ..." / "Already mutably borrowed: ...") naming both calls.
// Every field is read and changed under the interpreter lock.
class GateTurn;
struct GateRoom;
struct CallGate {
  BorrowFlag flag;
  GateTurn* head;  // the calls waiting, in the order they are let in
  GateTurn* tail;
  GateRoom* room;  // where they sleep; made by the first call that waits
};
void init_gate(CallGate& gate);
// Frees what the gate holds; no call is in progress once its object is released.
void free_gate(CallGate& gate);

// One call's turn at a gate: taken (maybe after a wait) by the constructor, given back by
// the destructor. ok() is false, with the exception raised, when the call was refused or an
// interrupt (a signal handler's exception) ended its wait. The uncontended turn is a few
// loads and stores under the interpreter lock.
class GateTurn {
 public:
  // `method` names the DB method, in the re-entry error. `ahead` waits ahead of the calls
  // already waiting, for the closing that must come before they run.
  GateTurn(CallGate& gate, BorrowKind kind, const char* method, bool ahead = false)
      : gate_(&gate), kind_(kind), method_(method), thread_(std::this_thread::get_id()) {
    if (!gate.head && borrow_fits(gate.flag, kind)) {
      borrow_take(gate.flag, kind);
      state_ = State::Held;
      join_turns();
    } else {
      enter(ahead);
    }
  }
  ~GateTurn() {
    if (state_ != State::Held) return;  // a wait ends held or refused
    borrow_give_back(gate_->flag, kind_);
    leave_turns();
    if (gate_->head) let_in(*gate_);
  }
  GateTurn(const GateTurn&) = delete;
  GateTurn& operator=(const GateTurn&) = delete;
  bool ok() const { return state_ == State::Held; }

 private:
  enum class State { Refused, Waiting, Held };
  friend void gates_after_fork_in_child();

  // Every turn in progress, held or waiting, of every thread on every DB: few, as each is
  // a call on some thread's stack.
  static inline GateTurn* all_ = nullptr;

  // The contended road: the re-entry check, then the wait.
  void enter(bool ahead);
  // Lets in the calls at the head of the queue that fit beside the borrows held.
  static void let_in(CallGate& gate);
  void join_turns() {
    next_ = all_;
    if (all_) all_->prev_ = this;
    all_ = this;
  }
  void leave_turns() {
    if (prev_) prev_->next_ = next_;
    else all_ = next_;
    if (next_) next_->prev_ = prev_;
  }
  void leave_queue();
  void wait(bool ahead);
  // Gives back a turn held or waiting, and lets in the calls it kept out.
  void give_back();

  CallGate* gate_;
  BorrowKind kind_;
  const char* method_;
  std::thread::id thread_;
  // Written under the room's mutex as well, where a waiting thread reads it without the
  // interpreter lock.
  State state_ = State::Refused;
  GateTurn* prev_ = nullptr;  // all_
  GateTurn* next_ = nullptr;
  GateTurn* queued_next_ = nullptr;  // the gate's queue
};

// Notes the main thread, the one whose waits look for signals; false with the exception set
// when it cannot be had. Called once, at the module's initialisation.
bool init_gates();

// Called in the child of os.fork(): only the forking thread lives on there (now the main
// one), so the turns of the other threads are given back (their calls never return in the
// child) and the rooms' locks, which one of them may have held, are made new.
void gates_after_fork_in_child();

}  // namespace qdpy
