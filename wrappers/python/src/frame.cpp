/*
 * Raises the wrapper's errors and matches call arguments with wording like the interpreter's;
 * text_signature writes the matching signature line for docstrings. It also runs each DB's call
 * gate. A turn that must wait joins the gate's singly linked queue, at the head when `ahead`, and
 * sleeps on the gate's room (a mutex and condition variable) with the interpreter lock released. A
 * releasing turn's let_in then admits queued turns in order while their borrow fits. Every live
 * turn is also chained in one process-wide list. That list finds a call re-entering the same DB on
 * its own thread, and turns left by other threads after fork().
 */
#include "frame.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <vector>

namespace qdpy {

namespace {
// Set by init_panic_exception and never released.
PyObject* g_panic = nullptr;  // lives for the process, like the module and its classes
}

bool init_panic_exception() {
  if (g_panic) return true;
  // A subclass of OSError, so `except OSError` also catches a panic.
  g_panic = PyErr_NewExceptionWithDoc(
      "quendal.PanicException",
      "The engine stopped inside a call (a failed write or sync of the log or the payload "
      "file; the text names the file). An OSError, like every other error of a call.",
      PyExc_OSError, nullptr);
  return g_panic != nullptr;
}

PyObject* panic_exception() { return g_panic; }

void raise_panic(std::string_view message) {
  Ref text(str_from_utf8(message));
  if (!text) return;  // the failure to make the text is pending instead
  // Falls back to SystemError if init_panic_exception never ran or failed.
  PyErr_SetObject(g_panic ? g_panic : PyExc_SystemError, text.get());
}

PyObject* raise_os_error(std::string_view message) {
  Ref text(str_from_utf8(message));
  if (!text) return nullptr;
  // A single (non-tuple) argument, so OSError leaves errno None.
  PyErr_SetObject(PyExc_OSError, text.get());
  return nullptr;
}

PyObject* raise_engine_error(const qd::Error& e) { return raise_os_error(e.message); }

PyObject* raise_closed() { return raise_os_error("DB is closed"); }

namespace {

PyObject* raise_with_text(PyObject* kind, std::string_view message) {
  Ref text(str_from_utf8(message));
  if (text) PyErr_SetObject(kind, text.get());
  return nullptr;
}

}  // namespace

PyObject* raise_type_error(std::string_view message) { return raise_with_text(PyExc_TypeError, message); }
PyObject* raise_overflow_error(std::string_view message) { return raise_with_text(PyExc_OverflowError, message); }

PyObject* raise_arg_error(const char* name, std::string_view message) {
  std::string m = "argument '";
  m += name;
  m += "': ";
  m += message;
  return raise_type_error(m);
}

// Rewrites only a pending TypeError, OverflowError or ValueError (subclasses included) as
// "argument 'name': <old text>". The exception kind is kept and the old traceback is dropped. Any
// other pending error is left alone. If str() of the old value fails, the inner text is empty.
void prefix_pending_arg_error(const char* name) {
  PyObject* kind = nullptr;
  for (PyObject* k : {PyExc_TypeError, PyExc_OverflowError, PyExc_ValueError}) {
    if (PyErr_ExceptionMatches(k)) {
      kind = k;
      break;
    }
  }
  if (!kind) return;
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  Ref t(type), v(value), b(tb);
  std::string inner;
  if (v) {
    Ref s(PyObject_Str(v.get()));
    std::string_view sv;
    if (s && str_view(s.get(), sv)) inner = sv;
    else PyErr_Clear();
  }
  Ref text(str_from_utf8(std::string("argument '") + name + "': " + inner));
  if (text) PyErr_SetObject(kind, text.get());
}

namespace {

std::string quote_list(const std::vector<const char*>& names) {
  // 'a'; 'a' and 'b'; 'a', 'b', and 'c' (the host's own wording)
  std::string out;
  // The comma goes in only when there are more than two names, and " and " only before the last
  // one.
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      if (names.size() > 2) out += ",";
      out += i + 1 == names.size() ? " and " : " ";
    }
    out += "'";
    out += names[i];
    out += "'";
  }
  return out;
}

std::string prefix(const Params& p) { return std::string(p.owner) + "." + p.name + "() "; }

}  // namespace

// The "\n--\n\n" ending is what CPython splits off as __text_signature__. For example, count 2,
// required 1, names sql and analyze, with a receiver, give "explain($self, sql, analyze=None)"; a
// default text from p.defaults replaces None.
std::string text_signature(const char* title, const Params& p, bool receiver) {
  std::string s = title;
  s += "(";
  if (receiver) s += "$self";
  for (int i = 0; i < p.count; ++i) {
    if (i > 0 || receiver) s += ", ";
    s += p.names[i];
    if (i >= p.required) s += std::string("=") + (p.defaults && p.defaults[i] ? p.defaults[i] : "None");
  }
  s += ")\n--\n\n";
  return s;
}

// Fills out[0..count) with borrowed references, null where an argument is absent. For example,
// with count 1 and required 0, two positionals raise "DB.__new__() takes from 0 to 1 positional
// arguments but 2 were given".
bool match_args(const Params& p, PyObject* args, PyObject* kwargs, PyObject** out) {
  for (int i = 0; i < p.count; ++i) out[i] = nullptr;
  Py_ssize_t npos = args ? PyTuple_Size(args) : 0;
  if (npos < 0) return false;
  if (npos > p.count) {
    std::string m = prefix(p) + "takes ";
    if (p.required < p.count)
      m += "from " + std::to_string(p.required) + " to " + std::to_string(p.count);
    else
      m += std::to_string(p.count);
    m += p.count == 1 && p.required == p.count ? " positional argument" : " positional arguments";
    m += " but " + std::to_string(npos) + (npos == 1 ? " was given" : " were given");
    raise_type_error(m);
    return false;
  }
  for (Py_ssize_t i = 0; i < npos; ++i) out[i] = PyTuple_GetItem(args, i);

  if (kwargs && PyDict_Size(kwargs) > 0) {
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      if (!PyUnicode_Check(key)) {
        raise_type_error(prefix(p) + "keywords must be strings");
        return false;
      }
      std::string_view k;
      if (!str_view(key, k)) return false;
      int idx = -1;
      for (int i = 0; i < p.count; ++i)
        if (k == p.names[i]) { idx = i; break; }
      if (idx < 0) {
        raise_type_error(prefix(p) + "got an unexpected keyword argument '" + std::string(k) + "'");
        return false;
      }
      // A keyword naming a slot already filled, by a positional or an earlier key, is refused.
      if (out[idx]) {
        raise_type_error(prefix(p) + "got multiple values for argument '" + std::string(k) + "'");
        return false;
      }
      out[idx] = value;
    }
  }

  std::vector<const char*> missing;
  // Only the first `required` slots are checked, so required parameters must come before optional
  // ones in p.names.
  for (int i = 0; i < p.required; ++i)
    if (!out[i]) missing.push_back(p.names[i]);
  if (!missing.empty()) {
    std::string m = prefix(p) + "missing " + std::to_string(missing.size()) + " required positional argument";
    if (missing.size() > 1) m += "s";
    m += ": " + quote_list(missing);
    raise_type_error(m);
    return false;
  }
  return true;
}

namespace {

const char* conflict_text(BorrowKind kind) {
  return kind == BorrowKind::Exclusive ? "Already borrowed" : "Already mutably borrowed";
}

}  // namespace

// On a conflict, RuntimeError is set and the flag is left untouched; otherwise the borrow is taken
// and the flag remembered.
Borrow::Borrow(BorrowFlag& flag, BorrowKind kind) : kind_(kind) {
  if (!borrow_fits(flag, kind)) {
    PyErr_SetString(PyExc_RuntimeError, conflict_text(kind));
    return;
  }
  borrow_take(flag, kind);
  flag_ = &flag;
}

// ---- the call gate of a DB ----

struct GateRoom {
  // Created by the first call that has to wait; deleted by free_gate.
  std::mutex mu;
  std::condition_variable cv;
};

namespace {

// How long a waiting call sleeps before it looks for an interrupt (Ctrl-C) to raise.
constexpr auto kWaitSlice = std::chrono::milliseconds(100);

std::string reentry_text(BorrowKind kind, const char* inner, const char* outer) {
  return std::string(conflict_text(kind)) + ": DB." + inner + "() was called from inside DB." + outer +
         "() on the same thread (by Python code that call ran), which holds this DB until it returns";
}

// The thread that runs the signal handlers: the main thread, and in a child of fork() the
// thread that forked.
unsigned long g_main_thread = 0;

}  // namespace

bool init_gates() {
  Ref threading(PyImport_ImportModule("threading"));
  Ref main(threading ? PyObject_CallMethod(threading.get(), "main_thread", nullptr) : nullptr);
  Ref ident(main ? PyObject_GetAttrString(main.get(), "ident") : nullptr);
  if (!ident) return false;
  g_main_thread = PyLong_AsUnsignedLong(ident.get());
  return !PyErr_Occurred();
}

void init_gate(CallGate& gate) { gate = CallGate{0, nullptr, nullptr, nullptr}; }

void free_gate(CallGate& gate) {
  delete gate.room;
  gate.room = nullptr;
}

// Scans the live turns for one on the same gate and thread. A shared call inside a held shared
// turn borrows at once without queuing, even ahead of a waiting writer. Any other match is a
// re-entry: RuntimeError is set and the turn is never queued.
void GateTurn::enter(bool ahead) {
  for (GateTurn* t = all_; t; t = t->next_) {
    if (t->gate_ != gate_ || t->thread_ != thread_) continue;
    // A read inside a read of the same thread goes first: the writer waiting waits for both.
    if (kind_ == BorrowKind::Shared && t->state_ == State::Held && gate_->flag > 0) {
      borrow_take(gate_->flag, kind_);
      state_ = State::Held;
      join_turns();
      return;
    }
    PyErr_SetString(PyExc_RuntimeError, reentry_text(kind_, method_, t->method_).c_str());
    return;
  }
  wait(ahead);
}

void GateTurn::leave_queue() {
  GateTurn* before = nullptr;
  for (GateTurn* t = gate_->head; t; before = t, t = t->queued_next_) {
    if (t != this) continue;
    (before ? before->queued_next_ : gate_->head) = queued_next_;
    if (gate_->tail == this) gate_->tail = before;
    queued_next_ = nullptr;
    return;
  }
}

// Admits from the head while each turn fits and stops at the first that does not. For example,
// with a free flag and a queue of R, R, W, R, the two readers enter and W stays at the head,
// blocking the last R. notify_all wakes every sleeper; each rechecks its own state.
void GateTurn::let_in(CallGate& gate) {
  if (!gate.head || !borrow_fits(gate.flag, gate.head->kind_)) return;
  GateRoom& room = *gate.room;
  {
    std::lock_guard lock(room.mu);
    while (GateTurn* t = gate.head) {
      if (!borrow_fits(gate.flag, t->kind_)) break;
      borrow_take(gate.flag, t->kind_);
      gate.head = t->queued_next_;
      t->queued_next_ = nullptr;
      t->state_ = State::Held;
    }
    if (!gate.head) gate.tail = nullptr;
  }
  room.cv.notify_all();
}

void GateTurn::give_back() {
  if (state_ == State::Held) borrow_give_back(gate_->flag, kind_);
  else leave_queue();
  let_in(*gate_);
}

void GateTurn::wait(bool ahead) {
  // The main thread wakes now and then to run signal handlers (Ctrl-C ends its wait); any
  // other thread sleeps until its turn comes, so that a daemon thread waiting when the
  // interpreter exits is not woken to be ended there.
  const bool signals = PyThread_get_thread_ident() == g_main_thread;
  if (!gate_->room) gate_->room = new GateRoom;
  GateRoom& room = *gate_->room;
  state_ = State::Waiting;
  join_turns();
  if (ahead) {
    queued_next_ = gate_->head;
    gate_->head = this;
    if (!gate_->tail) gate_->tail = this;
  } else {
    (gate_->tail ? gate_->tail->queued_next_ : gate_->head) = this;
    gate_->tail = this;
  }
  for (;;) {
    bool held;
    Py_BEGIN_ALLOW_THREADS
    {
      std::unique_lock lock(room.mu);
      const auto come = [this] { return state_ == State::Held; };
      if (signals) {
        // Wakes every 100 ms to run signal handlers, with the interpreter lock held again.
        held = room.cv.wait_for(lock, kWaitSlice, come);
      } else {
        room.cv.wait(lock, come);
        held = true;
      }
    }
    Py_END_ALLOW_THREADS
    if (held) return;
    // A signal handler's exception (KeyboardInterrupt) ends the wait, and the call.
    if (PyErr_CheckSignals() < 0) break;
  }
  // If let_in made the turn Held during the last slice, this returns the borrow; otherwise it
  // leaves the queue. Either way, let_in then admits turns this one had been blocking.
  give_back();  // the turn may have come meanwhile
  leave_turns();
  state_ = State::Refused;
}

// Runs in the child after fork(). The mutex and condition variable are rebuilt in place because a
// thread that no longer exists may have held them. That thread's turns give back their borrow or
// queue place and are marked Refused. The forking thread becomes the signal thread.
void gates_after_fork_in_child() {
  g_main_thread = PyThread_get_thread_ident();
  const std::thread::id me = std::this_thread::get_id();
  for (GateTurn* t = GateTurn::all_; t;) {
    GateTurn* next = t->next_;
    // A thread that is gone may have held the lock.
    if (GateRoom* room = t->gate_->room) {
      new (&room->mu) std::mutex;
      new (&room->cv) std::condition_variable;
    }
    if (t->thread_ != me) {
      t->give_back();
      t->leave_turns();
      t->state_ = GateTurn::State::Refused;
    }
    t = next;
  }
}

}  // namespace qdpy
