#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <istream>
#include <memory>
#include <span>

#include "engine/index/index.h"
#include "engine/quant/pq_codebook.h"

// Index files as a whole: the header names the kind, the kind table in
// kinds.h picks the loader of its body, and a save is made crash-safe. The
// byte layout itself lives in engine/core/byte_format.h.
namespace tessel {

// Reads one index record from a stream; does not look past it. Every refusal
// is a std::runtime_error: the invalid-argument and length errors of the
// constructors and checks a body goes through become "corrupt file: <message>".
std::unique_ptr<Index> load_index(std::istream& in);
// Reads the file at path; a file with bytes after the record is refused, and
// one that cannot be opened or read (a directory) is "cannot open <path> for
// reading".
std::unique_ptr<Index> load_index(const std::filesystem::path& path);
// Reads a record that fills `bytes` exactly, with the checks and messages of
// a file (bytes after the record are refused the same way). The index keeps
// no pointer into them.
std::unique_ptr<Index> load_index(std::span<const std::byte> bytes);
// Reads the file at path through a read-only shared mapping, with the checks
// and messages of load_index(path). The large arrays (flat and refine
// vectors, raw IVF vectors, PQ codes) stay in the mapping and are served from
// it, so processes that map one file share those pages; the index keeps the
// mapping alive. A change that touches such an array copies it first, and
// nothing is ever written through the mapping. A file that is not a regular
// file, or is empty, is read as load_index(path) reads it.
std::unique_ptr<Index> load_index_mapped(const std::filesystem::path& path);
// The number of bytes that index.save writes.
std::uint64_t saved_size(const Index& index);
// Writes the record into out, which must be exactly saved_size(index) bytes:
// any other size is a std::logic_error, since the index must not have changed
// between the two calls.
void save_index(const Index& index, std::span<std::byte> out);

// A codebook's own record (PQCodebook::save: no file header, it is not an
// index kind) in memory. The load refuses bytes after the record with
// "corrupt file: unexpected data after the codebook", and reports every
// refusal as a std::runtime_error, as load_index does for a codebook inside
// an index: the constructor's shape errors become "corrupt file: <message>".
PQCodebook load_codebook(std::span<const std::byte> bytes);
std::uint64_t saved_size(const PQCodebook& codebook);
// Same contract as save_index into a span.
void save_codebook(const PQCodebook& codebook, std::span<std::byte> out);
// Writes path + ".tmp", syncs it, renames it over path and syncs the
// directory. On any failure the temporary file is removed and an earlier file
// at path stays untouched. Saves to one path, from any thread or process, run
// one after another: each holds an open-file-description lock on the
// temporary from before it truncates it until after the rename. A path that
// exists and is neither a regular file nor a symlink is refused before
// anything is written; a symlink is replaced, its target left alone.
void save_index(const Index& index, const std::filesystem::path& path);

}  // namespace tessel
