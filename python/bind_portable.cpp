#include <nanobind/eval.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/unique_ptr.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <istream>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <utility>


#include "engine/graph/hnsw_index.h"
#include "engine/index/flat_index.h"
#include "engine/io/serialize.h"
#include "engine/ivf/ivf_index.h"
#include "engine/quant/pq_codebook.h"
#include "engine/refine/refine_index.h"
#include "python/helpers.h"

// Indexes and codebooks that leave the process: records as bytes, pickling
// and copying, and binary file objects. Registered after every class, onto
// them, so that the module's attribute order only grows at its end.
namespace vemo_py {
namespace {

using tessel::Index;
using tessel::IVFIndex;
using tessel::PQCodebook;
using tessel::RefineIndex;

constexpr const char* kNotBytes =
    "data must be a C-contiguous bytes-like object (bytes, bytearray, memoryview or uint8 array)";
constexpr const char* kReadNotBytes = "read() of the file object must return bytes";
constexpr const char* kNotAFileToRead = "path must be a str, an os.PathLike or a binary file object with read()";
constexpr const char* kNotAFileToWrite = "path must be a str, an os.PathLike or a binary file object with write()";
// object.__reduce_ex__'s own signature, which the type stub must not narrow.
constexpr const char* kReduceSignature = "def __reduce_ex__(self, protocol: typing.SupportsIndex, /) -> tuple";
constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();
// A file object is asked for at most this much per read() call, so that a
// huge request does not make it allocate a huge buffer up front.
constexpr std::streamsize kMaxReadChunk = std::streamsize{1} << 24;

// Only unsigned bytes and chars count as bytes; a byte-order prefix is allowed
// since it means nothing for one byte.
bool is_byte_format(const char* format) {
    if (format == nullptr) return true;  // "B" by the buffer protocol's rule
    if (format[0] != '\0' && std::strchr("@=<>!", format[0]) != nullptr) ++format;
    return std::strcmp(format, "B") == 0 || std::strcmp(format, "c") == 0;
}

// A contiguous buffer of bytes, held (and so kept alive and unresized) for
// the lifetime of this object. Made and destroyed with the interpreter lock
// held; its bytes may be read without it.
class ByteBuffer {
public:
    ByteBuffer(nb::handle source, const char* refusal) {
        if (PyObject_GetBuffer(source.ptr(), &view_, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) != 0) {
            PyErr_Clear();
            throw nb::type_error(refusal);
        }
        if (view_.itemsize != 1 || !is_byte_format(view_.format)) {
            PyBuffer_Release(&view_);
            throw nb::type_error(refusal);
        }
    }
    ~ByteBuffer() { PyBuffer_Release(&view_); }
    ByteBuffer(const ByteBuffer&) = delete;
    ByteBuffer& operator=(const ByteBuffer&) = delete;

    std::span<const std::byte> bytes() const noexcept {
        return {static_cast<const std::byte*>(view_.buf), static_cast<std::size_t>(view_.len)};
    }

private:
    Py_buffer view_{};
};

// A bytes object of `size` bytes whose contents the caller fills. Needs the
// interpreter lock.
nb::bytes new_bytes(std::uint64_t size) {
    if (size > static_cast<std::uint64_t>(PY_SSIZE_T_MAX)) throw std::length_error("index record too large");
    PyObject* raw = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
    if (raw == nullptr) throw nb::python_error();
    return nb::steal<nb::bytes>(raw);
}

std::span<std::byte> bytes_of(const nb::bytes& b) {
    return {reinterpret_cast<std::byte*>(PyBytes_AS_STRING(b.ptr())), static_cast<std::size_t>(PyBytes_GET_SIZE(b.ptr()))};
}

// Run-time settings that the file record does not hold: those of the IVF
// index that an index is or wraps. Read under the index's lock.
struct RunSettings {
    bool refine = false;
    std::optional<bool> precomputed_tables;  // set for an IVF index or base
};

const IVFIndex* ivf_of(const Index& index) {
    if (const auto* refine = dynamic_cast<const RefineIndex*>(&index)) return dynamic_cast<const IVFIndex*>(&refine->base());
    return dynamic_cast<const IVFIndex*>(&index);
}

RunSettings settings_of(const Index& index) {
    RunSettings s;
    s.refine = dynamic_cast<const RefineIndex*>(&index) != nullptr;
    if (const IVFIndex* ivf = ivf_of(index)) s.precomputed_tables = ivf->precomputed_tables_enabled();
    return s;
}

// {"precomputed_tables": bool} for an IVF index, {} for a flat one, and a
// refine index nests its base's under "base".
nb::dict settings_dict(const RunSettings& s) {
    nb::dict own;
    if (s.precomputed_tables) own["precomputed_tables"] = nb::bool_(*s.precomputed_tables);
    if (!s.refine) return own;
    nb::dict outer;
    outer["base"] = own;
    return outer;
}

[[noreturn]] void bad_settings() { throw std::invalid_argument("invalid pickled index settings"); }

// Applies settings_dict's output to a freshly loaded index that no one else
// holds yet.
void apply_settings(Index& index, nb::handle settings) {
    if (!nb::isinstance<nb::dict>(settings)) bad_settings();
    nb::dict own = nb::borrow<nb::dict>(settings);
    Index* target = &index;
    if (auto* refine = dynamic_cast<RefineIndex*>(&index)) {
        if (nb::len(own) != 1 || !own.contains("base") || !nb::isinstance<nb::dict>(own["base"])) bad_settings();
        own = nb::borrow<nb::dict>(own["base"]);
        target = &refine->base();
    }
    auto* ivf = dynamic_cast<IVFIndex*>(target);
    for (auto [key, value] : own) {
        if (ivf == nullptr || !nb::isinstance<nb::str>(key) || nb::cast<std::string>(key) != "precomputed_tables" ||
            !nb::isinstance<nb::bool_>(value)) {
            bad_settings();
        }
        // A loaded index has them on; turning them on again would rebuild them.
        const bool on = nb::cast<bool>(value);
        if (on != ivf->precomputed_tables_enabled()) ivf->set_precomputed_tables(on);
    }
}

// The record that index.save writes, as a bytes object written in place: the
// size is measured, the object allocated and the record written under one
// shared lock, so the index cannot change in between. Allocating takes the
// interpreter lock back while the index lock is held; that cannot deadlock,
// since no thread waits for an index lock while it holds the interpreter lock
// (read_shared and change_exclusive release it first). Returns nothing, with
// nothing written, when the record is longer than `limit`; `settings`, when
// given, receives the run-time settings seen under the same lock.
std::optional<nb::bytes> index_record(const Index& index, std::uint64_t limit, RunSettings* settings = nullptr) {
    std::optional<nb::bytes> out;
    {
        const CallScope scope(index, false);
        GilRelease released;
        auto held = scope.lock();
        const std::uint64_t size = tessel::saved_size(index);
        if (settings != nullptr) *settings = settings_of(index);
        if (size > limit) return std::nullopt;
        std::span<std::byte> target;
        {
            // Parks, rather than unwinds, a thread that the interpreter ends.
            GilAcquire acquire;
            out = new_bytes(size);
            target = bytes_of(*out);
        }
        tessel::save_index(index, target);
    }
    return out;
}

// Pickle's own limits: protocol 3 stores bytes with a 32-bit length, and
// protocols 0 to 2 store them as a latin-1 string whose UTF-8 form, up to
// twice as long, has a 32-bit length (protocol 0 has none, but is held to
// the same rule rather than made a special case).
std::uint64_t pickle_limit(int protocol) {
    if (protocol >= 4) return kNoLimit;
    if (protocol == 3) return std::uint64_t{0xFFFFFFFF};
    return std::uint64_t{0x7FFFFFFF};
}

[[noreturn]] void raise_pickling_error(int protocol) {
    nb::object error = nb::module_::import_("pickle").attr("PicklingError");
    PyErr_SetString(error.ptr(), protocol == 3 ? "pickle protocol 3 holds records of at most 4 GiB; use protocol 4 or higher"
                                               : "pickle protocols 0 to 2 hold records of at most 2 GiB; use protocol 4 or higher");
    throw nb::python_error();
}

// A record in the form pickle stores best: from protocol 5 on, a PickleBuffer,
// which goes out of band when the caller asks for it and is never copied
// into a second bytes object.
nb::object pickled_record(nb::bytes record, int protocol) {
    if (protocol < 5) return record;
    return nb::module_::import_("pickle").attr("PickleBuffer")(record);
}

std::string pq_text(const PQCodebook& pq) {
    const std::uint64_t ksub = pq.centroids_per_subspace();
    const std::string m = std::to_string(pq.num_subspaces());
    if (std::has_single_bit(ksub)) return " pq=" + m + "x" + std::to_string(std::countr_zero(ksub));
    return " pq=" + m + "x" + std::to_string(ksub) + "c";
}

// Called under the index's lock chain, which covers a refine index's base.
std::string describe(const Index& index) {
    const std::string size = "size=" + std::to_string(index.size());
    std::string custom = index.custom_ids() ? " custom_ids" : "";
    if (const auto* refine = dynamic_cast<const RefineIndex*>(&index)) {
        return "<RefineIndex k_factor=" + std::to_string(refine->k_factor()) + custom + " base=" +
               describe(refine->base()) + ">";
    }
    // Shown by the base alone: a wrapper has no metric of its own.
    if (index.metric() != tessel::Metric::L2) custom += std::string(" metric=") + tessel::metric_name(index.metric());
    const std::string dim = "dim=" + std::to_string(index.dim()) + " ";
    if (const auto* ivf = dynamic_cast<const IVFIndex*>(&index)) {
        std::string text = "<IVFIndex " + dim + size + " nlist=" + std::to_string(ivf->nlist()) +
                           " nprobe=" + std::to_string(ivf->nprobe());
        if (ivf->pq() != nullptr) {
            text += pq_text(*ivf->pq());
            if (ivf->pq_distance() == tessel::PQDistance::SDC) text += " sdc";
        }
        return text + custom + (ivf->trained() ? " trained>" : " untrained>");
    }
    if (const auto* hnsw = dynamic_cast<const tessel::HNSWIndex*>(&index)) {
        return "<HNSWIndex " + dim + size + " M=" + std::to_string(hnsw->m()) +
               " ef_construction=" + std::to_string(hnsw->ef_construction()) +
               " ef_search=" + std::to_string(hnsw->ef_search()) + custom + ">";
    }
    const char* name = dynamic_cast<const tessel::FlatIndex*>(&index) != nullptr ? "<FlatIndex " : "<Index ";
    return name + dim + size + custom + ">";
}

// Reads a Python binary file object through its read(n), asking for exactly
// the bytes the loader asks for, so that nothing after the record is
// consumed. It cannot seek, so the loader learns that a declared size is
// false only by reading: memory follows the bytes that actually arrive. Each
// read takes the interpreter lock back for the call; the loader runs without
// it. An error from read() ends the stream and is kept for the binding to
// raise in place of the loader's "truncated file".
class FileReadBuf : public std::streambuf {
public:
    explicit FileReadBuf(nb::handle read) : read_(read) {}

    // Raises the kept error, if any; with the interpreter lock held.
    void rethrow_read_error() {
        if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
    }

protected:
    int_type underflow() override {
        if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
        if (fetch(&peeked_, 1) != 1) return traits_type::eof();
        setg(&peeked_, &peeked_, &peeked_ + 1);
        return traits_type::to_int_type(peeked_);
    }

    std::streamsize xsgetn(char* out, std::streamsize n) override {
        std::streamsize got = 0;
        if (n > 0 && gptr() < egptr()) {
            *out = *gptr();
            setg(nullptr, nullptr, nullptr);
            got = 1;
        }
        return got + fetch(out + got, n - got);
    }

private:
    // Up to n bytes, looping over short reads: fewer only at the end of the
    // stream (read() returned nothing) or after an error.
    std::streamsize fetch(char* out, std::streamsize n) {
        if (n <= 0 || ended_) return 0;
        GilAcquire acquire;
        std::streamsize got = 0;
        try {
            while (got < n) {
                const std::streamsize ask = std::min(n - got, kMaxReadChunk);
                nb::object chunk = read_(ask);
                ByteBuffer data(chunk, kReadNotBytes);
                const auto bytes = data.bytes();
                if (bytes.empty()) break;
                if (bytes.size() > static_cast<std::size_t>(ask)) {
                    throw std::runtime_error("read() of the file object returned more bytes than asked for");
                }
                std::memcpy(out + got, bytes.data(), bytes.size());
                got += static_cast<std::streamsize>(bytes.size());
            }
            if (got < n) ended_ = true;
        } catch (const std::exception&) {
            error_ = std::current_exception();
            ended_ = true;
        } catch (...) {
            // read() of a real file releases the interpreter lock, and CPython
            // ends a thread that takes it back during shutdown; that unwind
            // must not leave through the loader.
            if (catching_thread_exit()) park_exiting_thread();
            throw;
        }
        return got;
    }

    nb::handle read_;  // the caller keeps the bound method alive
    std::exception_ptr error_;
    bool ended_ = false;
    char peeked_ = 0;
};

nb::object attribute_or_none(nb::handle object, const char* name) {
    return nb::getattr(object, name, nb::none());
}

// Writes all of `record`, going on after short writes. A write() that
// returns None is taken to have written everything, as many hand-written file
// objects do, except on a raw (unbuffered) file, where None means that a
// non-blocking write wrote nothing.
void write_all(nb::handle file, nb::handle write, const nb::bytes& record) {
    // Both calls into Python below may run bytecode (io.RawIOBase is an ABC
    // whose isinstance check is Python code; write() may be too), and CPython
    // ends a thread there when the interpreter shuts down: both go through
    // parking, with their arguments made beforehand.
    const nb::object raw_type = nb::module_::import_("io").attr("RawIOBase");
    const int raw = parking([&] { return PyObject_IsInstance(file.ptr(), raw_type.ptr()); });
    if (raw < 0) throw nb::python_error();
    const std::size_t total = record.size();
    nb::object view = nb::steal(PyMemoryView_FromObject(record.ptr()));
    if (!view.is_valid()) throw nb::python_error();
    std::size_t done = 0;
    while (done < total) {
        const nb::object chunk = done == 0 ? nb::object(record)
                                           : view[nb::slice(static_cast<Py_ssize_t>(done), static_cast<Py_ssize_t>(total), Py_ssize_t{1})];
        const nb::object wrote = call_parking(write, chunk);
        if (wrote.is_none()) {
            if (raw != 0) throw std::runtime_error("write() of the file object wrote nothing; is it non-blocking?");
            return;
        }
        // Anything but a count in 1..left (a negative number, a float, text)
        // cannot say how far the write got.
        std::size_t count = 0;
        if (!nb::try_cast(wrote, count) || count == 0 || count > total - done) {
            throw std::runtime_error("write() of the file object reported an impossible byte count");
        }
        done += count;
    }
}

std::unique_ptr<Index> load_from(const ByteBuffer& buffer) {
    // A new index is no one else's yet: there is no lock to take.
    GilRelease released;
    return tessel::load_index(buffer.bytes());
}

nb::bytes codebook_record(const SharedCodebook& self) {
    // The record's size follows from the shape alone, which never changes, so
    // the bytes are made before the lock is taken.
    nb::bytes out = new_bytes(tessel::saved_size(self.codebook));
    const std::span<std::byte> target = bytes_of(out);
    read_shared(self, [&](const SharedCodebook& cb) { tessel::save_codebook(cb.codebook, target); });
    return out;
}

bool is_trained(const SharedCodebook& self) {
    return read_shared(self, [](const SharedCodebook& cb) { return !cb.codebook.sdc_table().empty(); });
}

std::unique_ptr<SharedCodebook> copy_of(const SharedCodebook& self) {
    return read_shared(self, [](const SharedCodebook& cb) { return std::make_unique<SharedCodebook>(cb.codebook); });
}

// Pickle names a reconstructor by module and qualified name and reduces
// anything else it is given; compiled functions have no such reduction, so
// the reconstructor that pickles name is a Python function over the compiled
// one, a static method of `owner` named `name`. Copying calls it directly.
void add_reconstructor(nb::handle owner, const char* name, nb::object target) {
    nb::dict scope;
    scope["__name__"] = nb::str("vemo");
    scope["__builtins__"] = nb::module_::import_("builtins");
    scope["_target"] = target;
    nb::exec("def _restore(*args):\n    return _target(*args)\n", scope);
    nb::object function = scope["_restore"];
    function.attr("__name__") = nb::str(name);
    function.attr("__qualname__") = nb::str(nb::str("{}.{}").format(owner.attr("__name__"), name));
    nb::setattr(owner, name, nb::module_::import_("builtins").attr("staticmethod")(function));
}

}  // namespace

void bind_portable(nb::module_& m) {
    using namespace nb::literals;
    nb::handle index_type = nb::type<Index>();
    nb::handle codebook_type = nb::type<SharedCodebook>();

    m.def(
        "dumps", [](const Index& index) { return *index_record(index, kNoLimit); }, "index"_a,
        "The bytes that index.save(path) writes to a file; load them back with vemo.loads");
    m.def(
        "loads", [](nb::handle data) { return load_from(ByteBuffer(data, kNotBytes)); }, "data"_a,
        "Load an index from the bytes of vemo.dumps or of a saved file, given as any C-contiguous bytes-like "
        "object (bytes, bytearray, memoryview, uint8 array); returns a FlatIndex, IVFIndex or RefineIndex");

    nb::cpp_function_def(
        [](nb::handle file) -> std::unique_ptr<Index> {
            nb::object read = attribute_or_none(file, "read");
            if (read.is_none()) throw nb::type_error(kNotAFileToRead);
            FileReadBuf buf(read);
            std::istream in(&buf);
            std::unique_ptr<Index> index;
            try {
                GilRelease released;
                index = tessel::load_index(in);
            } catch (const std::exception&) {
                buf.rethrow_read_error();
                throw;
            }
            return index;
        },
        nb::scope(m), nb::name("load"), "path"_a,
        "Load one index from a binary file object (anything with read(n)), from its current position; the "
        "stream is left just after the index");

    nb::cpp_function_def(
        [](const Index& self, nb::handle file) {
            nb::object write = attribute_or_none(file, "write");
            if (write.is_none()) throw nb::type_error(kNotAFileToWrite);
            write_all(file, write, *index_record(self, kNoLimit));
        },
        nb::scope(index_type), nb::name("save"), nb::is_method(), "path"_a,
        "Write the index to a binary file object (anything with write()): the record is made in memory, one "
        "copy of its size, then written");

    nb::cpp_function_def(
        [](const Index& index, int protocol) {
            RunSettings settings;
            std::optional<nb::bytes> record = index_record(index, pickle_limit(protocol), &settings);
            if (!record) raise_pickling_error(protocol);
            nb::object restore = nb::type<Index>().attr("_from_pickle");
            return nb::make_tuple(restore, nb::make_tuple(pickled_record(std::move(*record), protocol),
                                                          settings_dict(settings)));
        },
        nb::scope(index_type), nb::name("__reduce_ex__"), nb::is_method(), nb::sig(kReduceSignature),
        "Pickle and copy support: the saved record plus the run-time settings the record does not hold");


    // The size rule of __reduce_ex__ on its own, so that it can be tried
    // without records of gigabytes.
    nb::cpp_function_def(
        [](std::uint64_t size, int protocol) {
            if (size > pickle_limit(protocol)) raise_pickling_error(protocol);
        },
        nb::scope(index_type), nb::name("_check_pickle_size"), "size"_a, "protocol"_a);

    nb::cpp_function_def(
        [](const Index& self) { return read_shared(self, [](const Index& ix) { return ix.size(); }); },
        nb::scope(index_type), nb::name("__len__"), nb::is_method(), "Number of indexed vectors, as size()");

    nb::cpp_function_def(
        [](const Index& self) { return read_shared(self, [](const Index& ix) { return describe(ix); }); },
        nb::scope(index_type), nb::name("__repr__"), nb::is_method());

    nb::cpp_function_def(
        [](const SharedCodebook& self) { return codebook_record(self); }, nb::scope(codebook_type), nb::name("dumps"),
        nb::is_method(), "The codebook's own record (not an index file); load it with PQCodebook.loads");

    nb::cpp_function_def(
        [](nb::handle data) {
            ByteBuffer buffer(data, kNotBytes);
            // A new codebook is no one else's yet: there is no lock to take.
            GilRelease released;
            return std::make_unique<SharedCodebook>(tessel::load_codebook(buffer.bytes()));
        },
        nb::scope(codebook_type), nb::name("loads"), "data"_a,
        "Load a codebook from the bytes of PQCodebook.dumps (any C-contiguous bytes-like object)");

    add_reconstructor(index_type, "_from_pickle",
                      nb::cpp_function(
                          [](nb::handle data, nb::handle settings) {
                              std::unique_ptr<Index> index = load_from(ByteBuffer(data, kNotBytes));
                              apply_settings(*index, settings);
                              return index;
                          },
                          "data"_a, "settings"_a));
    add_reconstructor(codebook_type, "_from_pickle", codebook_type.attr("loads"));

    // A trained codebook travels as its record; an untrained one as its shape,
    // since loading a record builds the SDC table that marks it trained.
    nb::cpp_function_def(
        [](const SharedCodebook& self, int protocol) {
            nb::handle type = nb::type<SharedCodebook>();
            const PQCodebook& shape = self.codebook;
            // A train that ends after this check makes a trained record below,
            // which is as good: a codebook never goes back to untrained.
            if (!is_trained(self)) {
                return nb::make_tuple(type, nb::make_tuple(shape.dim(), shape.num_subspaces(),
                                                           shape.centroids_per_subspace()));
            }
            if (tessel::saved_size(shape) > pickle_limit(protocol)) raise_pickling_error(protocol);
            return nb::make_tuple(type.attr("_from_pickle"), nb::make_tuple(pickled_record(codebook_record(self), protocol)));
        },
        nb::scope(codebook_type), nb::name("__reduce_ex__"), nb::is_method(), nb::sig(kReduceSignature),
        "Pickle support: a trained codebook as its record, an untrained one as its shape");

    // A codebook is a value: copies are exact, trained or not.
    nb::cpp_function_def([](const SharedCodebook& self) { return copy_of(self); }, nb::scope(codebook_type),
                         nb::name("__copy__"), nb::is_method());
    nb::cpp_function_def([](const SharedCodebook& self, nb::handle) { return copy_of(self); },
                         nb::scope(codebook_type), nb::name("__deepcopy__"), nb::is_method(), "memo"_a);

    nb::cpp_function_def(
        [](const SharedCodebook& self) {
            const PQCodebook& shape = self.codebook;
            return "<PQCodebook dim=" + std::to_string(shape.dim()) + " m=" + std::to_string(shape.num_subspaces()) +
                   " ksub=" + std::to_string(shape.centroids_per_subspace()) +
                   (is_trained(self) ? " trained>" : " untrained>");
        },
        nb::scope(codebook_type), nb::name("__repr__"), nb::is_method());
}

}  // namespace vemo_py
