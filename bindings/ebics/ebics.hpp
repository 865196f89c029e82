// Shared parts of the zelvo.ebics binding. The module is assembled in
// bindings/ebics.cpp: start-up, then one init_* per class family in the
// order of the module body; each family lives in a file of this folder.
//
// The module's internal names (helper functions, internal classes, tables,
// the chosen library's names) are not attributes of the module object: they
// live in one scope dict, which the families fill and read, and which the
// test suite reaches as zelvo.__loader__._internals("zelvo.ebics") (its
// attributes, as the start-up and the body leave them).
#pragma once

#include "../binding.hpp"
#include "core/class_builder.hpp"

#include <memory>
#include <string_view>

#include "zelvo/ebics/crypto.hpp"
#include "zelvo/zip.hpp"

namespace zelvo::bind::ebics {

// The module scope (created by the start-up, lives as long as the process).
py::dict& scope();

// The personality chosen at start-up (once per process).
zelvo::ebics::Personality personality();

// The CA bundle file resolved at start-up.
const std::string& ca_bundle();
// Tests only: another bundle for the exchanges that follow; the old one back.
std::string replace_ca_bundle(std::string path);

// Start-up: CA bundle, sibling modules, library choice (in that order).
void startup(Module& m);

// Families of the module body, in its order.
void init_tables_head(Module& m);   // PRODUCT_NAME
void init_crypto(Module& m);        // PBKDF2, nonce, extract_zipfile, aes_*, pack, unpack, create_date_params
void init_pbkdf2(Module& m);        // (called by init_crypto, in its place)
void init_zipfile(Module& m);       // (called by init_crypto, in its place)
void init_keys(Module& m);          // parse_der_*, X509, EbicsKey (the backend key class PKey first)
void init_registries(Module& m);    // keyring_weakrefs
void init_keyring(Module& m);       // KeyRingSingleton, EbicsKeyRing
void init_keyring_passphrase(ClassBuilder& c);  // (called by init_keyring: EbicsKeyRing.change_passphrase)
void init_participants(Module& m);  // EbicsBank, EbicsUser
void init_order_tables(Module& m);  // DISTINCT_ORDER_PARAMS, DISCARD_DATA
void init_namespaces(Module& m);    // XML_NAMESPACES
void init_errors(Module& m);        // EbicsVerificationError, EbicsTechnicalError, EbicsFunctionalError
void init_letter(Module& m);        // I18N_INI_LETTER

// --- helpers for the families

// The deriver behind a PBKDF2 object (null for None; TypeError for another
// object), kept alive by the pointer.
std::shared_ptr<const zelvo::ebics::Pbkdf2> pbkdf2_of(py::handle deriver);


// A read-only view of a bytes-like argument (bytes, bytearray, memoryview,
// ...), held for the call (a bytearray cannot be resized meanwhile), so the
// interpreter lock may be released while it is read. TypeError "a
// bytes-like object is required, not 'str'" otherwise.
class Bytes {
public:
    explicit Bytes(py::handle value);
    ~Bytes();
    Bytes(const Bytes&) = delete;
    Bytes& operator=(const Bytes&) = delete;
    std::string_view view() const { return {static_cast<const char*>(buf_.buf), static_cast<size_t>(buf_.len)}; }
    // Whether the host may change the bytes meanwhile (a bytearray, a
    // writable memoryview; not bytes).
    bool writable() const { return !buf_.readonly; }

private:
    Py_buffer buf_{};
};

// The members of a ZIP archive (a bytes-like object) by name, as
// extract_zipfile returns them: bytes, or parsed XML in dictionary form. The
// host's zipfile errors; ValueError once the contents together exceed
// `max_size` bytes.
py::dict archive_members(py::handle archive, bool parse_xml, std::uint64_t max_size = zip::default_max_total);
// Whether `f` is the module's own extract_zipfile (not a host replacement).
bool is_own_extract_zipfile(py::handle f);
// The client's `max_download_size` as read at the call: none for None, else
// an integer of 0 or more (TypeError, ValueError otherwise).
std::optional<std::size_t> download_limit(py::handle client);

// Runs `f` and turns core errors that name a class of a host module
// ("zlib.error", "binascii.Error", "zipfile.BadZipFile") into that class,
// looked up when the error is raised.
[[noreturn]] void raise_host_class(const Error& e);

template <class F>
auto host_errors(F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (const Error& e) {
        if (e.kind() == ErrorKind::Custom) raise_host_class(e);
        throw;
    }
}

// Data of this size or more is worked on without the interpreter lock.
inline constexpr size_t release_gil_from = 64 * 1024;

// A module-internal function `name`, entered in the scope.
py::object internal(Module& m, const char* name, const char* declaration, Impl impl);

// An integer argument as the host's index conversion reads it; values
// beyond the C range are clamped (every caller refuses them anyway).
long long int_arg(py::handle value);

py::bytes to_bytes(const std::string& s);

// Runs `f` (returning std::string) without the interpreter lock when the
// data is large.
template <class F>
std::string maybe_released(size_t size, F&& f) {
    if (size < release_gil_from) return f();
    return without_host_lock(std::forward<F>(f));
}


// The local time of a key change as a backup set's name writes it
// ("%Y-%m-%d_%H:%M:%S").
std::string backup_time();

}  // namespace zelvo::bind::ebics
