// The extension module `orbisto`: one class, `Geocoder`, written against the
// stable ABI (Python limited API, 3.11+). Argument conversion, exceptions and
// the conversion of result records to dictionaries live here; every search
// runs with the interpreter lock released.
#ifndef Py_LIMITED_API
#define Py_LIMITED_API 0x030B0000
#endif
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "query/pipeline/batch.h"
#include "query/pipeline/entry.h"
#include "base/result.h"
#include "reverse/reverse.h"
#include "sheet/pairing.h"
#include "sheet/sheet.h"

namespace {

using orbisto::ResultRecord;
using orbisto::Sheet;

// The keys of a result dictionary, in the order they are set.
enum ResultKey { kLat, kLon, kPrecision, kScore, kStreet, kHousenumber, kCommune, kPostcode, kConfidence, kFlags,
                 // kResultKeys comes last so that it equals the number of keys, 12 here, and sizes
                 // both the name table and ModuleState::keys. A new key goes before it, with its
                 // name at the same position in kResultKeyNames.
                 kRegion, kDistance, kResultKeys };
// Indexed by ResultKey, so the order must match the enum: kDistance is 11 and names "distance_m".
// A swapped pair would compile and silently mislabel values.
constexpr const char* kResultKeyNames[kResultKeys] = {"lat",      "lon",      "precision", "score",
                                                      "street",   "housenumber", "commune", "postcode",
                                                      "confidence", "flags",  "region",    "distance_m"};

// State of one module object. The PyObject pointers are owned references, so a new one has to be
// added to module_traverse and module_clear as well. Python hands the block over zeroed, which is
// why a null template means "not built yet".
struct ModuleState {
    PyObject* geocoder_type;
    PyObject* internal_error;  // derives from BaseException; not a module attribute
    // Interned key strings, and the str of each constant label (precision
    // values and flag names are string constants of the core, so their
    // addresses identify them): made once instead of per result.
    PyObject* keys[kResultKeys];
    std::unordered_map<const char*, PyObject*>* labels;
    // An empty result dictionary (every key None) per set of optional keys
    // (kOptional* bits), made on first use: results are copies of it.
    PyObject* templates[16];
};

// The optional keys of a result dictionary, as bits of a template index.
constexpr unsigned kOptionalHousenumber = 1, kOptionalFlags = 2, kOptionalRegion = 4, kOptionalDistance = 8;

// Filled by Geocoder_new and released by Geocoder_dealloc. After construction only house_count
// changes, so searches can read the sheets without the interpreter lock.
struct GeocoderObject {
    PyObject_HEAD
    std::shared_ptr<const Sheet>* sheet;  // heap-held so the C struct stays trivial
    std::shared_ptr<const Sheet>* poi;    // null when no POI layer
    // The files as absolute paths (str): what a pickled Geocoder reopens.
    PyObject* index_path;
    PyObject* poi_path;  // None without a POI layer
    // Houses in the sheet, counted on the first repr (-1 until then).
    long long house_count;
};

// Works for a type made by PyType_FromModuleAndSpec, which ties it to its module. For any other
// type the result is null with a Python error set.
ModuleState* state_of_type(PyTypeObject* type) {
    return static_cast<ModuleState*>(PyType_GetModuleState(type));
}

// Raises the internal-failure exception with `message`.
void raise_internal(PyObject* self, const char* message) {
    // Without module state there is no internal_error to raise, so SystemError stands in for it.
    ModuleState* st = state_of_type(Py_TYPE(self));
    PyErr_SetString(st ? st->internal_error : PyExc_SystemError, message);
}

// ---- argument conversion -------------------------------------------------

// Index of the parameter called `key` (a str), or -1; -2 with an error set.
int parameter_index(PyObject* key, const char* const* names, int n_total) {
    for (int i = 0; i < n_total; ++i) {
        const int cmp = PyUnicode_CompareWithASCIIString(key, names[i]);
        // -1 is also the ordinary answer for "key sorts before the name", so it counts as a
        // failure only when an exception is pending.
        if (cmp == -1 && PyErr_Occurred()) return -2;
        if (cmp == 0) return i;
    }
    return -1;
}

// Stores one keyword value as a borrowed reference in the slot of its parameter. The positional
// values must already be in `out`, because a filled slot is how a duplicate is noticed.
bool place_keyword(PyObject* key, PyObject* value, const char* fname, const char* const* names, PyObject** out,
                   int n_total) {
    const int found = parameter_index(key, names, n_total);
    if (found == -2) return false;
    if (found < 0) {
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'", fname, key);
        return false;
    }
    // For geocode("x", q="y") the positional "x" already sits in out[0], so the keyword q ends
    // here with a TypeError.
    if (out[found]) {
        PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", fname, names[found]);
        return false;
    }
    out[found] = value;
    return true;
}

// Must run after both positional and keyword values are placed, since a required parameter may
// come either way. The required ones are the first n_required names.
bool check_required(const char* fname, const char* const* names, PyObject** out, int n_required) {
    for (int i = 0; i < n_required; ++i)
        if (!out[i]) {
            PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s'", fname, names[i]);
            return false;
        }
    return true;
}

// Checked before any copying: `out` has room for n_total entries, and surplus positional values
// would otherwise be dropped without an error.
bool check_count(const char* fname, Py_ssize_t npos, int n_total) {
    if (npos <= n_total) return true;
    PyErr_Format(PyExc_TypeError, "%s() takes at most %d arguments (%zd given)", fname, n_total, npos);
    return false;
}

// Arguments of a call through a tuple and a dict (the constructor). `out`
// holds borrowed references, null for an argument not given.
bool parse_args(PyObject* args, PyObject* kwargs, const char* fname, const char* const* names, PyObject** out,
                int n_required, int n_total) {
    const Py_ssize_t npos = PyTuple_Size(args);
    if (npos < 0 || !check_count(fname, npos, n_total)) return false;
    // Writes all n_total slots, since the callers pass an uninitialised array and the later steps
    // read null as "not given".
    for (int i = 0; i < n_total; ++i) out[i] = i < npos ? PyTuple_GetItem(args, i) : nullptr;
    if (kwargs) {
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(kwargs, &pos, &key, &value))
            if (!place_keyword(key, value, fname, names, out, n_total)) return false;
    }
    return check_required(fname, names, out, n_required);
}

// Arguments of a vector call (the methods): the positional values, then the
// values of the keywords named in `kwnames`. No tuple or dict is made.
bool parse_vector(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, const char* fname,
                  const char* const* names, PyObject** out, int n_required, int n_total) {
    if (!check_count(fname, nargs, n_total)) return false;
    for (int i = 0; i < n_total; ++i) out[i] = i < nargs ? args[i] : nullptr;
    if (kwnames) {
        const Py_ssize_t nkw = PyTuple_Size(kwnames);
        if (nkw < 0) return false;
        // In a vector call the keyword values follow the positional ones in the same array. For
        // reverse(1.0, lon=2.0) nargs is 1 and kwnames is ("lon",), so args[1] holds 2.0 and goes
        // to out[1].
        for (Py_ssize_t j = 0; j < nkw; ++j)
            if (!place_keyword(PyTuple_GetItem(kwnames, j), args[nargs + j], fname, names, out, n_total)) return false;
    }
    return check_required(fname, names, out, n_required);
}

// Gives the type's name for an error message. The text lives in a per-thread string that the next
// call on the same thread overwrites, so use it at once and not twice within one format call.
const char* type_name(PyObject* obj) {
    // The limited API has no direct access to tp_name; use the qualified name.
    static thread_local std::string name;
    PyObject* n = PyType_GetName(Py_TYPE(obj));
    if (!n) {
        // The caller is about to raise its own TypeError, so a failed name lookup is dropped in
        // favour of a generic word.
        PyErr_Clear();
        return "object";
    }
    const char* s = PyUnicode_AsUTF8AndSize(n, nullptr);
    name = s ? s : "object";
    Py_DECREF(n);
    return name.c_str();
}

// Copies a str into an owned UTF-8 string. The searches run without the interpreter lock and so
// must not depend on memory that belongs to a Python object.
bool to_text(PyObject* obj, const char* arg, std::string* out) {
    if (!PyUnicode_Check(obj)) {
        PyErr_Format(PyExc_TypeError, "argument '%s': must be str, not %s", arg, type_name(obj));
        return false;
    }
    Py_ssize_t len = 0;
    const char* s = PyUnicode_AsUTF8AndSize(obj, &len);
    if (!s) return false;  // e.g. lone surrogates
    // The explicit length keeps text after an embedded NUL character, which assigning from the
    // bare pointer would cut off.
    out->assign(s, static_cast<std::size_t>(len));
    return true;
}

// `path` (a str) made absolute against the current directory, otherwise as
// given (no normalisation, so symbolic links keep their meaning).
PyObject* absolute_path_text(PyObject* path) {
    PyObject* os_path = PyImport_ImportModule("os.path");
    if (!os_path) return nullptr;
    PyObject* result = nullptr;
    PyObject* is_abs = PyObject_CallMethod(os_path, "isabs", "O", path);
    if (is_abs) {
        // PyObject_IsTrue gives -1 on failure. Neither branch below takes that value, so `result`
        // stays null with the error still set.
        const int absolute = PyObject_IsTrue(is_abs);
        Py_DECREF(is_abs);
        if (absolute > 0) {
            Py_INCREF(path);
            result = path;
        } else if (absolute == 0) {
            PyObject* os = PyImport_ImportModule("os");
            // A failed import or getcwd leaves cwd null, skips the join and returns null with the
            // Python error in place.
            PyObject* cwd = os ? PyObject_CallMethod(os, "getcwd", nullptr) : nullptr;
            if (cwd) result = PyObject_CallMethod(os_path, "join", "OO", cwd, path);
            Py_XDECREF(cwd);
            Py_XDECREF(os);
        }
    }
    Py_DECREF(os_path);
    return result;
}

// Converts a str or os.PathLike argument; `*text` (when given) receives a
// new reference to the path as an absolute str, for pickling and repr.
bool to_path(PyObject* obj, const char* arg, std::filesystem::path* out, PyObject** text = nullptr) {
    // PyOS_FSPath returns str and bytes as they are and calls __fspath__ on other objects. Its
    // error is replaced by one that names the argument.
    PyObject* fs = PyOS_FSPath(obj);
    if (!fs) {
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "argument '%s': expected str or os.PathLike, not %s", arg, type_name(obj));
        return false;
    }
    // Bytes get through PyOS_FSPath, either given directly or returned by __fspath__. They are
    // refused here because the stored path has to be a str.
    if (!PyUnicode_Check(fs)) {
        PyErr_Format(PyExc_TypeError, "argument '%s': os.PathLike must give str, not %s", arg, type_name(fs));
        Py_DECREF(fs);
        return false;
    }
    // Encodes with Python's own filesystem encoding and error handler, so a file name that Python
    // decoded with surrogate escapes turns back into its original bytes.
    PyObject* encoded = PyUnicode_EncodeFSDefault(fs);
    if (!encoded) {
        Py_DECREF(fs);
        return false;
    }
    // Only the text is made absolute; `*out` keeps the path as given. With /srv as current
    // directory, "a.idx" is opened as "a.idx" but remembered as "/srv/a.idx", so a later chdir
    // does not affect pickling.
    if (text) *text = absolute_path_text(fs);
    Py_DECREF(fs);
    if (text && !*text) {
        Py_DECREF(encoded);
        return false;
    }
    char* data = nullptr;
    Py_ssize_t len = 0;
    if (PyBytes_AsStringAndSize(encoded, &data, &len) < 0) {
        Py_DECREF(encoded);
        return false;
    }
    *out = std::filesystem::path(std::string(data, static_cast<std::size_t>(len)));
    Py_DECREF(encoded);
    return true;
}

// Accepts whatever has __index__: True gives 1, while 2.0 and None give a TypeError. Zero is
// passed on as a valid count, and a negative number raises OverflowError.
bool to_count(PyObject* obj, const char* arg, std::uint64_t* out) {
    PyObject* index = PyNumber_Index(obj);
    if (!index) {
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "argument '%s': '%s' object cannot be interpreted as an integer", arg,
                     type_name(obj));
        return false;
    }
    const unsigned long long v = PyLong_AsUnsignedLongLong(index);
    Py_DECREF(index);
    // The largest 64-bit value equals the error marker, so the pending exception decides: 2**64 -
    // 1 is accepted and 2**64 raises OverflowError.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;  // OverflowError
    *out = v;
    return true;
}

// Takes floats, integers and objects with __float__ or __index__. No range check happens here, so
// NaN and infinities reach the caller's search as they are.
bool to_double(PyObject* obj, const char* arg, double* out) {
    const double v = PyFloat_AsDouble(obj);
    // -1.0 is a legitimate coordinate as well as the error marker, hence the second test.
    if (v == -1.0 && PyErr_Occurred()) {
        // Just the TypeError is reworded to name the argument. Others, such as the OverflowError
        // for an integer too large for a double, go out unchanged.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) return false;
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "argument '%s': must be real number, not %s", arg, type_name(obj));
        return false;
    }
    *out = v;
    return true;
}

// Copies the queries into C++ strings while the lock is held, so the worker threads need no Python
// objects. One item that is not a str fails the whole call.
bool to_queries(PyObject* obj, std::vector<std::string>* out) {
    // A str is itself a sequence. Without this test "Paris" would be searched as five one-letter
    // queries.
    if (PyUnicode_Check(obj)) {
        PyErr_SetString(PyExc_TypeError, "argument 'queries': a str cannot be extracted into a list of queries");
        return false;
    }
    if (!PySequence_Check(obj)) {
        PyErr_Format(PyExc_TypeError, "argument 'queries': '%s' object is not a sequence", type_name(obj));
        return false;
    }
    // The length is read once. If reading an item makes the sequence shrink, PySequence_GetItem
    // reports the IndexError; items added meanwhile are not read.
    const Py_ssize_t n = PySequence_Size(obj);
    if (n < 0) return false;
    out->reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PySequence_GetItem(obj, i);
        if (!item) return false;
        std::string text;
        const bool ok = to_text(item, "queries", &text);
        Py_DECREF(item);
        if (!ok) return false;
        out->push_back(std::move(text));
    }
    return true;
}

// ---- records to dictionaries ---------------------------------------------

bool set_item(PyObject* dict, PyObject* key, PyObject* value) {
    if (!value) return false;
    const int rc = PyDict_SetItem(dict, key, value);
    Py_DECREF(value);
    return rc == 0;
}

// Like set_item, without taking the reference to `value`.
bool put_item(PyObject* dict, PyObject* key, PyObject* value) {
    return value && PyDict_SetItem(dict, key, value) == 0;
}

// A new reference to the str of a constant label of the core.
PyObject* label(ModuleState* st, const char* text) {
    auto it = st->labels->find(text);  // (emplace would allocate a node even for a label already made)
    if (it == st->labels->end()) {
        PyObject* made = PyUnicode_InternFromString(text);
        if (!made) return nullptr;
        it = st->labels->emplace(text, made).first;
    }
    Py_INCREF(it->second);
    return it->second;
}

// Bytes that are not valid UTF-8 become replacement characters, so damaged text in a record does
// not make the whole call fail.
PyObject* text(std::string_view s) {
    return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
}

// A new result dictionary holding the required keys and the optional keys
// of `optional`, in result order, each None except a score of 0.0 (the score
// of every reverse result). It is a copy of a template made once per key
// set: a copy allocates the key table once, where setting the keys one by
// one into an empty dictionary grows it twice.
PyObject* empty_result(ModuleState* st, unsigned optional) {
    PyObject*& t = st->templates[optional & 15];
    if (!t) {
        PyObject* d = PyDict_New();
        if (!d) return nullptr;
        for (int i = 0; i < kResultKeys; ++i) {
            const unsigned bit = i == kHousenumber ? kOptionalHousenumber
                                 : i == kFlags     ? kOptionalFlags
                                 : i == kRegion    ? kOptionalRegion
                                 : i == kDistance  ? kOptionalDistance
                                                   : 0;
            if (bit != 0 && !(optional & bit)) continue;
            PyObject* value = i == kScore ? PyFloat_FromDouble(0.0) : Py_NewRef(Py_None);
            if (!value || PyDict_SetItem(d, st->keys[i], value) < 0) {
                Py_XDECREF(value);
                Py_DECREF(d);
                return nullptr;
            }
            Py_DECREF(value);
        }
        t = d;
    }
    return PyDict_Copy(t);
}

// The str objects of the previous record of a list, borrowed from its
// dictionary: neighbouring results mostly share their street, commune and
// postcode, and a str is immutable, so the same object serves again.
template <class Record>
struct SharedTexts {
    const Record* record = nullptr;
    PyObject* street = nullptr;
    PyObject* commune = nullptr;
    PyObject* postcode = nullptr;
    PyObject* region = nullptr;  // null when the record has none
};

// A new reference to the str of `s`: `previous` again when its text is `s`.
PyObject* text_again(std::string_view s, std::string_view previous_text, PyObject* previous) {
    // `previous` is null for the first record of a list, so even an empty text is decoded there
    // instead of matching the empty default.
    if (previous && s == previous_text) {
        Py_INCREF(previous);
        return previous;
    }
    return text(s);
}

// Whether a score is the template's 0.0 (and not -0.0).
bool is_positive_zero(float v) { return v == 0.0f && !std::signbit(v); }

// The dictionary of one record: a ResultRecord, or a ReverseRecord, whose
// names are read in place from the sheet.
template <class Record>
PyObject* record_to_dict(ModuleState* st, const Record& r, SharedTexts<Record>* shared) {
    const unsigned optional = (r.housenumber ? kOptionalHousenumber : 0) | (r.flags.empty() ? 0 : kOptionalFlags) |
                              (r.region ? kOptionalRegion : 0) | (r.distance_m ? kOptionalDistance : 0);
    PyObject* d = empty_result(st, optional);
    if (!d) return nullptr;
    PyObject* const* key = st->keys;
    const Record* prev = shared->record;
    // Owned here until the end: the dictionary takes its own references.
    PyObject* street = text_again(r.street, prev ? std::string_view(prev->street) : "", shared->street);
    PyObject* commune = text_again(r.commune, prev ? std::string_view(prev->commune) : "", shared->commune);
    PyObject* postcode = text_again(r.postcode, prev ? std::string_view(prev->postcode) : "", shared->postcode);
    PyObject* region =
        r.region ? text_again(*r.region, prev && prev->region ? std::string_view(*prev->region) : "", shared->region)
                 : nullptr;
    *shared = SharedTexts<Record>{&r, street, commune, postcode, region};
    bool ok = set_item(d, key[kLat], PyFloat_FromDouble(r.lat)) && set_item(d, key[kLon], PyFloat_FromDouble(r.lon)) &&
              set_item(d, key[kPrecision], label(st, r.precision)) &&
              (is_positive_zero(r.score) || set_item(d, key[kScore], PyFloat_FromDouble(static_cast<double>(r.score)))) &&
              put_item(d, key[kStreet], street) &&
              (!r.housenumber || set_item(d, key[kHousenumber], text(*r.housenumber))) &&
              put_item(d, key[kCommune], commune) && put_item(d, key[kPostcode], postcode) &&
              set_item(d, key[kConfidence], PyFloat_FromDouble(static_cast<double>(r.confidence)));
    if (ok && !r.flags.empty()) {
        PyObject* flags = PyList_New(static_cast<Py_ssize_t>(r.flags.size()));
        ok = flags != nullptr;
        for (std::size_t i = 0; ok && i < r.flags.size(); ++i) {
            PyObject* f = label(st, r.flags[i]);
            ok = f && PyList_SetItem(flags, static_cast<Py_ssize_t>(i), f) == 0;  // steals f
        }
        ok = ok && set_item(d, key[kFlags], flags);
        if (!ok && flags) Py_DECREF(flags);
    }
    ok = ok && (!r.region || put_item(d, key[kRegion], region));
    ok = ok && (!r.distance_m || set_item(d, key[kDistance], PyFloat_FromDouble(*r.distance_m)));
    Py_XDECREF(street);
    Py_XDECREF(commune);
    Py_XDECREF(postcode);
    Py_XDECREF(region);
    if (!ok) {
        Py_DECREF(d);
        return nullptr;
    }
    return d;
}

template <class Record>
PyObject* records_to_list(PyObject* self, const std::vector<Record>& records) {
    ModuleState* st = state_of_type(Py_TYPE(self));
    if (!st) return nullptr;
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(records.size()));
    if (!list) return nullptr;
    SharedTexts<Record> shared;
    for (std::size_t i = 0; i < records.size(); ++i) {
        PyObject* d = record_to_dict(st, records[i], &shared);
        if (!d || PyList_SetItem(list, static_cast<Py_ssize_t>(i), d) < 0) {  // steals d
            Py_DECREF(list);
            return nullptr;
        }
    }
    return list;
}

// ---- the Geocoder class ---------------------------------------------------

// Runs `fn` without the interpreter lock; a C++ exception thrown inside is an
// internal invariant failure and becomes the internal-failure exception.
template <class Fn>
bool run_unlocked(PyObject* self, Fn&& fn) {
    // The message is kept as plain C++ text because a Python exception may only be raised once the
    // lock is held again.
    std::string failure;
    bool failed = false;
    Py_BEGIN_ALLOW_THREADS
    try {
        // `fn` must not touch Python objects, as other threads may be running Python code now.
        // Nothing it throws may leave this block, or the lock would not be taken back.
        fn();
    } catch (const std::exception& e) {
        failed = true;
        failure = e.what();
    } catch (...) {
        failed = true;
        failure = "unknown internal failure";
    }
    Py_END_ALLOW_THREADS
    if (failed) raise_internal(self, ("internal error: " + failure).c_str());
    return !failed;
}

// Converts the paths, opens the files without the lock, and creates the object only after both
// have loaded and match. A file that cannot be opened raises OSError and a mismatched pair raises
// ValueError.
PyObject* Geocoder_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const char* const names[] = {"index_path", "poi"};
    PyObject* argv[2];
    if (!parse_args(args, kwargs, "Geocoder", names, argv, 1, 2)) return nullptr;
    std::filesystem::path index_path, poi_path;
    PyObject* index_text = nullptr;
    PyObject* poi_text = nullptr;
    if (!to_path(argv[0], "index_path", &index_path, &index_text)) return nullptr;
    // An explicit None means the same as leaving poi out. Unpickling relies on this, because
    // Geocoder_reduce passes None when there is no POI layer.
    const bool has_poi = argv[1] && argv[1] != Py_None;
    if (has_poi && !to_path(argv[1], "poi", &poi_path, &poi_text)) {
        Py_DECREF(index_text);
        return nullptr;
    }
    // Owned until handed to the new object.
    struct Texts {
        // The destructor covers the early returns below. std::exchange sets a member to null when
        // the object takes it over, so that reference is not released twice.
        PyObject* index;
        PyObject* poi;
        ~Texts() {
            Py_XDECREF(index);
            Py_XDECREF(poi);
        }
    } texts{index_text, poi_text};

    std::shared_ptr<const Sheet> sheet, poi;
    // Filled while the lock is released and turned into Python exceptions after it is held again.
    // A separate string per kind selects the exception type.
    std::string os_error, value_error, failure;
    Py_BEGIN_ALLOW_THREADS
    try {
        auto loaded = orbisto::open_address_sheet(index_path);
        if (!loaded.ok()) {
            os_error = loaded.error().message;
        } else {
            sheet = std::move(loaded.value());
            // The POI layer is opened after the address sheet has loaded, since the pairing check
            // needs both.
            if (has_poi) {
                auto p = orbisto::load_sheet(poi_path);
                if (!p.ok()) {
                    os_error = p.error().message;
                } else {
                    poi = std::move(p.value());
                    auto paired = orbisto::check_layer_pair(*sheet, *poi);
                    if (!paired.ok()) value_error = paired.error().message;
                }
            }
        }
    } catch (const std::exception& e) {
        failure = std::string("internal error: ") + e.what();
    }
    Py_END_ALLOW_THREADS
    if (!failure.empty()) {
        // No object exists yet, so the state comes from the type and raise_internal, which needs
        // an instance, cannot be used.
        ModuleState* st = state_of_type(type);
        PyErr_SetString(st ? st->internal_error : PyExc_SystemError, failure.c_str());
        return nullptr;
    }
    if (!os_error.empty()) {
        PyErr_SetString(PyExc_OSError, os_error.c_str());
        return nullptr;
    }
    if (!value_error.empty()) {
        PyErr_SetString(PyExc_ValueError, value_error.c_str());
        return nullptr;
    }

    // The limited API hides the fields of a type, so its allocator is fetched through the slot.
    // For a type created at run time, the allocation also takes a reference to the type.
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyObject* self = alloc(type, 0);
    if (!self) return nullptr;
    auto* g = reinterpret_cast<GeocoderObject*>(self);
    g->sheet = new std::shared_ptr<const Sheet>(std::move(sheet));
    g->poi = poi ? new std::shared_ptr<const Sheet>(std::move(poi)) : nullptr;
    g->index_path = std::exchange(texts.index, nullptr);
    // Stores None instead of a null pointer, so Geocoder_repr and Geocoder_reduce can use the
    // field without a null check.
    g->poi_path = texts.poi ? std::exchange(texts.poi, nullptr) : Py_NewRef(Py_None);
    g->house_count = -1;
    return self;
}

void Geocoder_dealloc(PyObject* self) {
    auto* g = reinterpret_cast<GeocoderObject*>(self);
    delete g->sheet;
    delete g->poi;
    g->sheet = nullptr;
    g->poi = nullptr;
    Py_CLEAR(g->index_path);
    Py_CLEAR(g->poi_path);
    // Read before the memory is freed, because Py_TYPE looks inside the object. The last line
    // gives back the reference to the type that the instance held.
    PyTypeObject* type = Py_TYPE(self);
    auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_fn(self);
    Py_DECREF(type);
}

// Returns one list of dictionaries. An omitted k means 10, while an explicit None is a TypeError
// from to_count.
PyObject* Geocoder_geocode(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"q", "k"};
    PyObject* argv[2];
    if (!parse_vector(args, nargs, kwnames, "geocode", names, argv, 1, 2)) return nullptr;
    std::string q;
    std::uint64_t k = 10;
    if (!to_text(argv[0], "q", &q)) return nullptr;
    if (argv[1] && !to_count(argv[1], "k", &k)) return nullptr;

    auto* g = reinterpret_cast<GeocoderObject*>(self);
    // The reference stays valid during the unlocked search because the caller holds `self` for the
    // length of the call.
    const Sheet& sheet = **g->sheet;
    // A null pointer tells the search that there is no POI layer.
    const Sheet* poi = g->poi ? g->poi->get() : nullptr;
    std::vector<ResultRecord> records;
    if (!run_unlocked(self, [&] { records = orbisto::geocode_query(sheet, poi, q, k); })) return nullptr;
    return records_to_list(self, records);
}

PyObject* Geocoder_geocode_many(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"queries", "k"};
    PyObject* argv[2];
    if (!parse_vector(args, nargs, kwnames, "geocode_many", names, argv, 1, 2)) return nullptr;
    std::vector<std::string> queries;
    std::uint64_t k = 1;
    if (!to_queries(argv[0], &queries)) return nullptr;
    if (argv[1] && !to_count(argv[1], "k", &k)) return nullptr;

    auto* g = reinterpret_cast<GeocoderObject*>(self);
    const Sheet& sheet = **g->sheet;
    const Sheet* poi = g->poi ? g->poi->get() : nullptr;

    std::string pool_error;
    orbisto::BatchPool* pool = orbisto::batch_pool(&pool_error);
    if (!pool) {
        raise_internal(self, pool_error.c_str());
        return nullptr;
    }
    PyObject* outer = PyList_New(0);
    if (!outer) return nullptr;
    // Two chunks are queued on the pool at a time, so that its workers go
    // from one straight on to the next; meanwhile this thread turns the
    // chunk before them into dictionaries (the conversion needs the
    // interpreter and the workers do not). Signals are checked before each
    // chunk is queued; on a failure the chunks still queued are cancelled
    // and waited for, since their workers read `queries` and write their
    // records.
    struct Queued {
        orbisto::BatchChunk* chunk = nullptr;
        std::size_t start = 0, end = 0;
        std::vector<std::vector<ResultRecord>> records;
    };
    std::deque<Queued> queued;
    std::vector<std::vector<ResultRecord>> converting;
    pid_t owner = ::getpid();
    auto start = [&](Queued& q) {
        try {
            q.chunk = orbisto::start_batch_chunk(*pool, sheet, poi, queries, q.start, q.end, k, &q.records);
            return true;
        } catch (const std::exception& e) {
            raise_internal(self, (std::string("internal error: ") + e.what()).c_str());
            return false;
        }
    };
    // Gives up the queued chunks of a parent process in a forked child,
    // where the threads that run them do not exist: their records are left
    // as they are (a worker may have been writing one at the fork).
    auto abandon_all = [&] {
        for (Queued& q : queued) {
            if (!q.chunk) continue;
            orbisto::abandon_batch_chunk(q.chunk);
            q.chunk = nullptr;
            static_cast<void>(new std::vector<std::vector<ResultRecord>>(std::move(q.records)));  // never freed
            q.records = {};
        }
    };
    // Cancels and waits for every queued chunk; the exception already set,
    // if any, is the one that stays.
    auto drain = [&] {
        if (::getpid() != owner) abandon_all();
        PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
        PyErr_Fetch(&type, &value, &traceback);
        for (Queued& q : queued) {
            if (!q.chunk) continue;
            orbisto::cancel_batch_chunk(q.chunk);
            run_unlocked(self, [&] { orbisto::finish_batch_chunk(*pool, q.chunk); });
        }
        queued.clear();
        if (type) {
            PyErr_Clear();
            PyErr_Restore(type, value, traceback);
        }
    };
    auto fail = [&] {
        drain();
        Py_DECREF(outer);
        return nullptr;
    };
    // Python code run by this thread (a signal handler, a finalizer) may
    // have forked: this child queues the chunks again on its own pool.
    auto requeue_if_forked = [&] {
        if (::getpid() == owner) return true;
        abandon_all();
        owner = ::getpid();
        if (!(pool = orbisto::batch_pool(&pool_error))) {
            raise_internal(self, pool_error.c_str());
            return false;
        }
        for (Queued& q : queued)
            if (!start(q)) return false;
        return true;
    };
    auto append_lists = [&](const std::vector<std::vector<ResultRecord>>& lists) {
        for (const auto& records : lists) {
            PyObject* inner = records_to_list(self, records);
            if (!inner || PyList_Append(outer, inner) < 0) {
                Py_XDECREF(inner);
                return false;
            }
            Py_DECREF(inner);
        }
        return true;
    };
    for (std::size_t next = 0;;) {
        while (queued.size() < 2 && next < queries.size()) {
            if (PyErr_CheckSignals() < 0 || !requeue_if_forked()) return fail();
            Queued& q = queued.emplace_back();
            q.start = next;
            q.end = next = next + orbisto::batch_chunk_size(queries.size() - next);
            if (!start(q)) return fail();
        }
        if (queued.empty()) break;
        if (!append_lists(converting) || !requeue_if_forked()) return fail();
        if (!run_unlocked(self, [&] { orbisto::finish_batch_chunk(*pool, queued.front().chunk); })) {
            queued.front().chunk = nullptr;
            return fail();
        }
        converting = std::move(queued.front().records);
        queued.pop_front();
    }
    if (!append_lists(converting)) {
        Py_DECREF(outer);
        return nullptr;
    }
    return outer;
}

PyObject* Geocoder_reverse(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"lat", "lon", "k"};
    PyObject* argv[3];
    if (!parse_vector(args, nargs, kwnames, "reverse", names, argv, 2, 3)) return nullptr;
    double lat = 0, lon = 0;
    std::uint64_t k = 3;
    if (!to_double(argv[0], "lat", &lat) || !to_double(argv[1], "lon", &lon)) return nullptr;
    if (argv[2] && !to_count(argv[2], "k", &k)) return nullptr;

    auto* g = reinterpret_cast<GeocoderObject*>(self);
    const Sheet& sheet = **g->sheet;
    // The records' names are views into the sheet, which this object keeps
    // loaded until the dictionaries are made.
    std::vector<orbisto::ReverseRecord> records;
    std::string error;
    if (!run_unlocked(self, [&] {
            auto r = orbisto::reverse_records(sheet, lat, lon, k);
            if (r.ok())
                records = std::move(r.value());
            else
                error = r.error().message;
        }))
        return nullptr;
    if (!error.empty()) {
        PyErr_SetString(PyExc_ValueError, error.c_str());
        return nullptr;
    }
    return records_to_list(self, records);
}

// Pickling reopens the files: a Geocoder pickles to its two absolute paths
// and unpickles by calling Geocoder(index_path, poi) again, so the process
// that unpickles needs the same files at the same paths.
PyObject* Geocoder_reduce(PyObject* self, PyObject*) {
    auto* g = reinterpret_cast<GeocoderObject*>(self);
    // Builds (type, (index_path, poi_path)), the pair that pickle turns back into a call of the
    // type with those two arguments.
    return Py_BuildValue("(O(OO))", reinterpret_cast<PyObject*>(Py_TYPE(self)), g->index_path, g->poi_path);
}

PyObject* Geocoder_repr(PyObject* self) {
    auto* g = reinterpret_cast<GeocoderObject*>(self);
    const Sheet& sheet = **g->sheet;
    // The count is kept in the object, so later calls skip the pass over the streets. Zero is a
    // valid result, which is why "not counted" is -1.
    if (g->house_count < 0) {
        // The loader has read every street record, so this is a pass over
        // pages already in memory.
        long long houses = 0;
        for (std::uint64_t i = 0; i < sheet.street_count(); ++i) houses += orbisto::street_record(sheet, i).house_count;
        g->house_count = houses;
    }
    const auto country = orbisto::meta_value(sheet, "country");
    // A sheet without a country entry is shown as country=None.
    PyObject* country_text = country ? text(*country) : Py_NewRef(Py_None);
    if (!country_text) return nullptr;
    PyObject* r;
    if (g->poi_path == Py_None)
        r = PyUnicode_FromFormat("<orbisto.Geocoder %R country=%R communes=%llu streets=%llu houses=%lld>",
                                 g->index_path, country_text,
                                 static_cast<unsigned long long>(sheet.commune_count()),
                                 static_cast<unsigned long long>(sheet.street_count()), g->house_count);
    else
        r = PyUnicode_FromFormat("<orbisto.Geocoder %R country=%R communes=%llu streets=%llu houses=%lld poi=%R>",
                                 g->index_path, country_text,
                                 static_cast<unsigned long long>(sheet.commune_count()),
                                 static_cast<unsigned long long>(sheet.street_count()), g->house_count,
                                 g->poi_path);
    Py_DECREF(country_text);
    return r;
}

// The flags must match the C signatures: METH_FASTCALL with METH_KEYWORDS makes Python pass the
// value array, its count and the keyword names. The cast through void (*)() bridges the differing
// function types. The part of each docstring before "--" becomes the signature shown by Python's
// introspection.
PyMethodDef geocoder_methods[] = {
    {"geocode", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Geocoder_geocode)),
     METH_FASTCALL | METH_KEYWORDS,
     "geocode($self, q, k=10)\n--\n\nSingle query: returns a list of dicts (lat, lon, precision, score, street,\n"
     "optional housenumber, commune, postcode)."},
    {"geocode_many", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Geocoder_geocode_many)),
     METH_FASTCALL | METH_KEYWORDS,
     "geocode_many($self, queries, k=1)\n--\n\nBatch of queries (work-stealing thread pool; defaults to cores "
     "minus two to keep the machine\nresponsive; override with the ORBISTO_THREADS env var \xe2\x80\x94 it is read "
     "when the\npool for the current process is first built, so set it before the first call).\nReturns one list "
     "of up to `k` hits per query \xe2\x80\x94 the same shape as `geocode`,\nso `k` is honoured (an empty list "
     "means no match). Interruptible: Ctrl-C is\nchecked between chunks and raises KeyboardInterrupt."},
    {"reverse", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Geocoder_reverse)),
     METH_FASTCALL | METH_KEYWORDS, "reverse($self, lat, lon, k=3)\n--\n\nReverse geocoding: nearest houses to a point."},
    {"__reduce__", Geocoder_reduce, METH_NOARGS,
     "__reduce__($self, /)\n--\n\nPickles to the absolute paths of the sheet and POI layer; unpickling opens\n"
     "them again, so the receiving process needs the same files at the same paths."},
    {nullptr, nullptr, 0, nullptr},
};

// There is no Py_tp_init entry: construction happens entirely in Geocoder_new, so calling __init__
// again cannot reopen the files.
PyType_Slot geocoder_slots[] = {
    {Py_tp_doc, const_cast<char*>("Geocoder(index_path, poi=None)\n--\n\nSingle-country geocoder: opens an index "
                                  "file (mmap, effectively instant).")},
    {Py_tp_new, reinterpret_cast<void*>(Geocoder_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(Geocoder_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(Geocoder_repr)},
    {Py_tp_methods, geocoder_methods},
    {0, nullptr},
};

// The Geocoder type as the interpreter makes it: name, size, flags, slots.
PyType_Spec geocoder_type_description = {
    "orbisto.Geocoder",
    sizeof(GeocoderObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    geocoder_slots,
};

int module_exec(PyObject* module) {
    auto* st = static_cast<ModuleState*>(PyModule_GetState(module));
    st->internal_error = PyErr_NewExceptionWithDoc(
        "orbisto.InternalError", "An internal invariant of orbisto failed; the call was abandoned.",
        PyExc_BaseException, nullptr);
    if (!st->internal_error) return -1;
    for (int i = 0; i < kResultKeys; ++i)
        if (!(st->keys[i] = PyUnicode_InternFromString(kResultKeyNames[i]))) return -1;
    st->labels = new (std::nothrow) std::unordered_map<const char*, PyObject*>();
    if (!st->labels) {
        PyErr_NoMemory();
        return -1;
    }
    st->geocoder_type = PyType_FromModuleAndSpec(module, &geocoder_type_description, nullptr);
    if (!st->geocoder_type) return -1;
    Py_INCREF(st->geocoder_type);
    if (PyModule_AddObject(module, "Geocoder", st->geocoder_type) < 0) {
        Py_DECREF(st->geocoder_type);
        return -1;
    }
    return 0;
}

// Reports the owned references to the garbage collector. The type refers to its module and the
// module state to the type, a cycle that reference counting alone cannot free.
int module_traverse(PyObject* module, visitproc visit, void* arg) {
    auto* st = static_cast<ModuleState*>(PyModule_GetState(module));
    if (st) {
        Py_VISIT(st->geocoder_type);
        Py_VISIT(st->internal_error);
        for (PyObject* key : st->keys) Py_VISIT(key);
        for (PyObject* t : st->templates) Py_VISIT(t);
        // The map is missing if module_exec stopped before creating it.
        if (st->labels)
            for (auto& [text, str] : *st->labels) Py_VISIT(str);
    }
    return 0;
}

// May run twice, first from the garbage collector and then from module_free. Everything released
// is set to null, so the second run finds nothing to do.
int module_clear(PyObject* module) {
    auto* st = static_cast<ModuleState*>(PyModule_GetState(module));
    if (st) {
        Py_CLEAR(st->geocoder_type);
        Py_CLEAR(st->internal_error);
        for (PyObject*& key : st->keys) Py_CLEAR(key);
        for (PyObject*& t : st->templates) Py_CLEAR(t);
        if (st->labels) {
            for (auto& [text, str] : *st->labels) Py_CLEAR(str);
            delete st->labels;
            st->labels = nullptr;
        }
    }
    return 0;
}

// Releases what is left when the collector did not clear the module first.
void module_free(void* module) { module_clear(static_cast<PyObject*>(module)); }

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

// The size makes Python allocate one ModuleState per module object. The null method table means
// there are no module-level functions.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "orbisto", "", sizeof(ModuleState), nullptr, module_slots,
    module_traverse,       module_clear, module_free,
};

}  // namespace

// Returns the definition rather than a finished module; the import system then creates the module
// and calls module_exec through its slot.
PyMODINIT_FUNC PyInit_orbisto(void) { return PyModuleDef_Init(&module_def); }
