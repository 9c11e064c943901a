/*
 * Builds the three value classes Hit, EdgeHit and PreparedQuery as heap types from specs, making
 * each class object on its first request and keeping it in a file-level pointer. A Hit or EdgeHit
 * holds a C++ value struct that is placement-constructed after a zeroed borrow flag. Its attribute
 * getters and repr run inside guarded() under a shared borrow, so an engine stop or a refused
 * borrow reaches Python as an exception. Deallocation destroys the value (or deletes the owned
 * tokens and templates), frees the memory through the type's free slot and then drops the
 * reference the instance held on its class. No class can be made from Python, since tp_new raises
 * TypeError.
 */
#include "objects.h"

#include <cstdint>
#include <memory>
#include <new>

#include "sql/prepared_template.h"
#include "sql/token.h"

namespace qdpy {

// ---- representation helpers ----

namespace {

// A field as Python shows it: the repr of its str ('x', with Python's escapes), or None.
bool append_field(std::string& out, const std::optional<std::string>& s, size_t max_chars = SIZE_MAX) {
  // An absent field shows as the bare word None, with no quotes around it.
  if (!s) { out += "None"; return true; }
  Ref text(str_from_utf8(*s));
  if (!text) return false;
  // Compares code points, not UTF-8 bytes: with max_chars 80, a 100-character payload is cut to
  // its first 80 characters before repr is taken.
  bool cut = size_t(PyUnicode_GetLength(text.get())) > max_chars;
  if (cut) {
    text = Ref(PyUnicode_Substring(text.get(), 0, Py_ssize_t(max_chars)));
    if (!text) return false;
  }
  Ref shown(PyObject_Repr(text.get()));
  std::string_view v;
  if (!shown || !str_view(shown.get(), v)) return false;
  // A shortened text ends in ... inside its quotes, as reprlib writes it; whole JSON never ends so.
  if (cut) {
    // Drops the closing quote, whichever one repr chose, and puts it back after the dots, so the
    // cut text abc shows as 'abc...'.
    out.append(v.substr(0, v.size() - 1));
    out += "...";
    out += v.back();
  } else {
    out += v;
  }
  return true;
}

}  // namespace

namespace {

// ---- shared pieces of the value classes ----

template <class T>
void value_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  auto* o = reinterpret_cast<T*>(self);
  // Only the C++ value needs destroying, since the Python header is plain memory; this must happen
  // before the memory is freed.
  std::destroy_at(&o->v);
  // Each value class has one type object and no subclasses: its free function is looked
  // up once, not once per Hit of a large result.
  static const auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
  free_fn(self);
  // The instance held a reference on its heap class, and it is dropped only after the memory is
  // freed.
  Py_DECREF(tp);
}

PyObject* alloc_object(PyTypeObject* tp) {
  // Uses the class's own alloc slot when there is one, and otherwise the generic allocator, which
  // zero-fills the object.
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(tp, Py_tp_alloc));
  return alloc ? alloc(tp, 0) : PyType_GenericAlloc(tp, 0);
}

PyObject* no_constructor(PyTypeObject* tp, PyObject*, PyObject*) {
  std::string m = "No constructor defined for ";
  Ref name(PyType_GetName(tp));
  std::string_view n;
  // If the name cannot be read, its error is cleared so that the TypeError below is raised with no
  // name rather than two exceptions being pending.
  if (name && str_view(name.get(), n)) m += n;
  else PyErr_Clear();
  return raise_type_error(m);
}

PyObject* optional_str(const std::optional<std::string>& s) {
  if (!s) Py_RETURN_NONE;
  return str_from_utf8(*s);
}

// Reads one field of a value object under a shared borrow.
template <class T, class F>
PyObject* read_field(PyObject* self, F&& f) {
  return guarded([&]() -> PyObject* {
    auto* o = reinterpret_cast<T*>(self);
    // When the flag is exclusively taken, the borrow is refused with RuntimeError already raised.
    // Otherwise the guard gives the borrow back on return and while unwinding.
    Borrow b(o->borrow, BorrowKind::Shared);
    if (!b.ok()) return nullptr;
    return f(o->v);
  });
}

PyTypeObject* make_type(PyType_Spec* spec) {
  return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(spec));
}

// ---- Hit ----

PyObject* hit_slug(PyObject* self, void*) {
  return read_field<HitObject>(self, [](const HitValue& v) { return str_from_utf8(v.slug); });
}
PyObject* hit_payload(PyObject* self, void*) {
  return read_field<HitObject>(self, [](const HitValue& v) { return optional_str(v.payload); });
}

PyObject* hit_repr(PyObject* self) {
  return read_field<HitObject>(self, [](const HitValue& v) -> PyObject* {
    std::string r = "Hit(slug=";
    if (!append_field(r, v.slug)) return nullptr;
    r += ", payload=";
    // Only the payload is capped, at 80 characters, and the slug is always shown whole.
    if (!append_field(r, v.payload, 80)) return nullptr;
    r += ")";
    return str_from_utf8(r);
  });
}

// No setter is given, so every attribute is read-only.
PyGetSetDef hit_getset[] = {
    {"slug", hit_slug, nullptr, nullptr, nullptr},
    {"payload", hit_payload, nullptr, "Raw JSON string \xE2\x80\x94 call json.loads() on the Python side.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const char hit_doc[] =
    "A single result row from a query.\n"
    "\n"
    "Attributes:\n"
    "    slug (str): The node's key path, e.g. ``\"students/ali\"``.\n"
    "    payload (str or None): Raw JSON string of the node payload, or ``None``.\n"
    "        Parse it with ``json.loads(hit.payload)``.\n";

PyType_Slot hit_slots[] = {
    {Py_tp_doc, const_cast<char*>(hit_doc)},
    {Py_tp_new, reinterpret_cast<void*>(no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(value_dealloc<HitObject>)},
    {Py_tp_repr, reinterpret_cast<void*>(hit_repr)},
    {Py_tp_getset, hit_getset},
    {0, nullptr},
};

// No Py_TPFLAGS_BASETYPE and no Py_TPFLAGS_HAVE_GC is set. The per-class static free function in
// value_dealloc depends on the first, and new_hit's plain allocation depends on the second.
PyType_Spec hit_spec = {"quendal.Hit", int(sizeof(HitObject)), 0, Py_TPFLAGS_DEFAULT, hit_slots};

// ---- EdgeHit ----

template <std::optional<std::string> EdgeHitValue::*M>
PyObject* edge_field(PyObject* self, void*) {
  // The member-pointer parameter gives one getter function per field, and each getter returns None
  // when its field is absent.
  return read_field<EdgeHitObject>(self, [](const EdgeHitValue& v) { return optional_str(v.*M); });
}

PyObject* edge_hit_repr(PyObject* self) {
  return read_field<EdgeHitObject>(self, [](const EdgeHitValue& v) -> PyObject* {
    // The repr leaves out meta_json and shows only the endpoints and the type.
    std::string r = "EdgeHit(from=";
    if (!append_field(r, v.from_slug)) return nullptr;
    r += ", to=";
    if (!append_field(r, v.to_slug)) return nullptr;
    r += ", type=";
    if (!append_field(r, v.edge_type)) return nullptr;
    r += ")";
    return str_from_utf8(r);
  });
}

PyGetSetDef edge_hit_getset[] = {
    {"from_slug", edge_field<&EdgeHitValue::from_slug>, nullptr, nullptr, nullptr},
    {"to_slug", edge_field<&EdgeHitValue::to_slug>, nullptr, nullptr, nullptr},
    {"edge_type", edge_field<&EdgeHitValue::edge_type>, nullptr, nullptr, nullptr},
    {"meta_json", edge_field<&EdgeHitValue::meta_json>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const char edge_hit_doc[] =
    "A resolved edge from a graph query or edge inspection call.\n"
    "\n"
    "Attributes:\n"
    "    from_slug (str | None): Slug of the source node.\n"
    "    to_slug (str | None): Slug of the target node.\n"
    "    edge_type (str | None): Human-readable edge type label, e.g. ``\"route_to\"``.\n"
    "    meta_json (str | None): Raw JSON string of the edge metadata, or ``None``.\n"
    "        Parse it with ``json.loads(hit.meta_json)``.\n";

PyType_Slot edge_hit_slots[] = {
    {Py_tp_doc, const_cast<char*>(edge_hit_doc)},
    {Py_tp_new, reinterpret_cast<void*>(no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(value_dealloc<EdgeHitObject>)},
    {Py_tp_repr, reinterpret_cast<void*>(edge_hit_repr)},
    {Py_tp_getset, edge_hit_getset},
    {0, nullptr},
};

PyType_Spec edge_hit_spec = {"quendal.EdgeHit", int(sizeof(EdgeHitObject)), 0, Py_TPFLAGS_DEFAULT,
                             edge_hit_slots};

// ---- PreparedQuery ----

void prepared_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  delete reinterpret_cast<PreparedQueryObject*>(self)->tokens;
  delete reinterpret_cast<PreparedQueryObject*>(self)->templates;
  // Unlike value_dealloc, this looks up the free function on every call.
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
  free_fn(self);
  Py_DECREF(tp);
}

const char prepared_doc[] =
    "A prepared (compiled) query \xE2\x80\x94 from :meth:`DB.prepare`, run with\n"
    ":meth:`DB.query_prepared`. Opaque; reuse for the same shape with new params.";

PyType_Slot prepared_slots[] = {
    {Py_tp_doc, const_cast<char*>(prepared_doc)},
    {Py_tp_new, reinterpret_cast<void*>(no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(prepared_dealloc)},
    {0, nullptr},
};

PyType_Spec prepared_spec = {"quendal.PreparedQuery", int(sizeof(PreparedQueryObject)), 0,
                             Py_TPFLAGS_DEFAULT, prepared_slots};

PyTypeObject* g_hit = nullptr;
PyTypeObject* g_edge_hit = nullptr;
PyTypeObject* g_prepared = nullptr;

}  // namespace

PyTypeObject* hit_type() {
  // A failed creation leaves g_hit null, so the next call tries again and raises afresh.
  if (!g_hit) g_hit = make_type(&hit_spec);
  return g_hit;
}

PyTypeObject* edge_hit_type() {
  if (!g_edge_hit) g_edge_hit = make_type(&edge_hit_spec);
  return g_edge_hit;
}

PyTypeObject* prepared_query_type() {
  if (!g_prepared) g_prepared = make_type(&prepared_spec);
  return g_prepared;
}

PyObject* new_hit(std::string&& slug, std::optional<std::string>&& payload) {
  PyTypeObject* tp = hit_type();
  if (!tp) return nullptr;
  // Queries make Hits by the hundred thousand. A Hit is not tracked by the collector and
  // its class frees with PyObject_Free (value_dealloc), so it is taken straight from the
  // object allocator, without the generic allocator's zero fill: every field is set here.
  static const bool plain_alloc = [tp] {
    auto a = PyType_GetSlot(tp, Py_tp_alloc);
    auto f = PyType_GetSlot(tp, Py_tp_free);
    // The fast road is taken only when memory from PyObject_Malloc matches what the class frees
    // with, and when no collector header is needed.
    return (!a || a == reinterpret_cast<void*>(PyType_GenericAlloc)) &&
           f == reinterpret_cast<void*>(PyObject_Free) && !PyType_HasFeature(tp, Py_TPFLAGS_HAVE_GC);
  }();
  PyObject* o;
  if (plain_alloc) {
    o = static_cast<PyObject*>(PyObject_Malloc(sizeof(HitObject)));
    if (!o) return PyErr_NoMemory();
    // Sets the type and the reference count. The other fields stay uninitialised until the lines
    // below.
    PyObject_Init(o, tp);
  } else {
    o = alloc_object(tp);
    if (!o) return nullptr;
  }
  auto* h = reinterpret_cast<HitObject*>(o);
  // Nothing zero-fills on the fast road, so the flag must be set here.
  h->borrow = 0;
  new (&h->v) HitValue{std::move(slug), std::move(payload)};
  return o;
}

PyObject* new_hit(HitValue&& v) { return new_hit(std::move(v.slug), std::move(v.payload)); }

PyObject* new_edge_hit(EdgeHitValue&& v) {
  PyTypeObject* tp = edge_hit_type();
  if (!tp) return nullptr;
  PyObject* o = alloc_object(tp);
  if (!o) return nullptr;
  auto* h = reinterpret_cast<EdgeHitObject*>(o);
  h->borrow = 0;
  new (&h->v) EdgeHitValue(std::move(v));
  return o;
}

PyObject* new_prepared_query(std::vector<qd::Token>&& tokens) {
  PyTypeObject* tp = prepared_query_type();
  if (!tp) return nullptr;
  // Both owned parts are made before the object. A throw here leaks nothing, and a failed
  // alloc_object lets the unique_ptrs free them.
  auto owned = std::make_unique<std::vector<qd::Token>>(std::move(tokens));
  auto templates = std::make_unique<qd::PreparedTemplates>();
  PyObject* o = alloc_object(tp);
  if (!o) return nullptr;
  auto* q = reinterpret_cast<PreparedQueryObject*>(o);
  q->borrow = 0;
  // From here the object owns both parts, and prepared_dealloc deletes them.
  q->tokens = owned.release();
  q->templates = templates.release();
  return o;
}

}  // namespace qdpy
