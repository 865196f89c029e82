// The data side of EBICS upload and download transactions, kept apart from
// the requests that carry it:
//   - the upload: one pass over the caller's order data (never copied) that
//     feeds the digests, compresses and encrypts; the result is held as
//     encrypted bytes and handed out as Base64 text one segment at a time;
//   - the download: each segment's Base64 text is decoded as it arrives;
//     after the last one the data is decrypted and inflated in one pass;
//   - the rules around them: the S001 message digest, the upload hash and the
//     guard against uploading the same data twice, the end of the download
//     loop, and the key ring's set names of a key change.
//
// The bytes sent and received are exactly those of pack()/unpack() (see
// crypto.hpp); only the number of copies held at once differs: an upload
// holds the caller's data, its encrypted form and one segment; a download
// holds the encrypted bytes, which are released while the result grows.
//
// Nothing here touches the host: the binding may release the interpreter
// lock around every call. Errors are zelvo::Error.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "zelvo/core.hpp"
#include "zelvo/crypto.hpp"
#include "zelvo/ebics/keys.hpp"
#include "zelvo/helpers.hpp"

namespace zelvo::ebics::transaction {

// One segment of order data: 1 MiB of Base64 text, that is 786432 bytes of
// the encrypted data (Base64 text is ASCII, so characters and bytes agree).
inline constexpr std::size_t segment_chars = 1048576;
inline constexpr std::size_t segment_bytes = segment_chars / 4 * 3;

// The size of the pieces in which the caller's data is read.
inline constexpr std::size_t read_chunk = 256 * 1024;

// ---------------------------------------------------------------------------
// Digests over the order data

// The message digest of the S001 signature: SHA-256 over the order data with
// every CR (0x0D), LF (0x0A) and Ctrl-Z (0x1A) byte left out. The A006
// signature signs this digest as its message; the A005 signature is the
// PKCS#1 v1.5 signature whose SHA-256 digest this is (s001_signature below).
class SignatureDigest {
public:
    SignatureDigest() : hasher_(crypto::Digest::SHA256) {}
    void update(std::string_view data);
    std::string finish() { return hasher_.finish(); }

private:
    crypto::Hasher hasher_;
    // The kept bytes of a piece, gathered for the hasher: on the heap, since
    // the digest is made on threads that run without the interpreter lock
    // (and their small stacks); grown to the largest piece, 64 KiB at most.
    std::vector<unsigned char> buf_;
};

// The S001 signature (raw bytes) of order data whose SignatureDigest is
// `message_digest`: A006 signs the digest as its message (PSS hashes it once
// more), A005 is the PKCS#1 v1.5 signature of the data itself. ValueError
// "not a signature key version" for X002 and E002.
std::string s001_signature(const crypto::RsaKey& key, KeyVersion version, std::string_view message_digest);

// The hash of the duplicate-upload guard: lower-case hexadecimal SHA-1 over
// the order data as passed, then the host id and the partner id (UTF-8),
// without separators.
class UploadHash {
public:
    UploadHash() : hasher_(crypto::Digest::SHA1) {}
    void update(std::string_view data) { hasher_.update(data); }
    std::string finish(std::string_view hostid, std::string_view partnerid);

private:
    crypto::Hasher hasher_;
};

// The hash under which an upload without order data (a signature-only order
// such as HVE or HVS, or empty data) is guarded once its outcome is unknown.
// Such an order is complete with its initialisation, and a repeat of that
// request may draw the bank's genuine refusal after the first was taken, so
// a resend of the same order must not go out unnoticed. What makes it the
// same order: the order type, the data the signature is made over (HVE and
// HVS: the waiting order's digest), the order parameters as sent (HVE and
// HVS: the waiting order's partner, type and id), the bank's host id and the
// subscriber (partner and user: the signature is the user's, and another
// user's signature over the same order is an order of its own). Lower-case
// hexadecimal SHA-1, like the upload hash, over these fields each preceded by
// its length, behind a tag of its own, so that neither another set of fields
// nor an upload with order data gives the same input.
std::string resend_hash(std::string_view order_type, std::string_view data, std::string_view params,
                        std::string_view host_id, std::string_view partner_id, std::string_view user_id);

// The message id (GrpHdr/MsgId, without the XML white space around it) of
// order data that is a payment document: a pain document (its namespace
// names "pain.") or a credit transfer or direct debit initiation in any
// namespace. None for other data, for a document whose header does not end
// within its first `document_head` bytes, for one without a message id, and
// for data whose start cannot be read up to a header (never an error).
// The parse stops at the header, so the size of the document costs nothing.
inline constexpr std::size_t document_head = 1024 * 1024;
std::optional<std::string> payment_message_id(std::string_view data);

// The key under which the guard knows a payment document besides its upload
// hash: the same document rendered again carries another creation time, and
// so other bytes, but its message id stays. Lower-case hexadecimal SHA-1,
// like the upload hash, over the message id, the bank's host id and the
// partner id, each preceded by its length, behind a tag of its own.
std::string message_id_key(std::string_view message_id, std::string_view host_id, std::string_view partner_id);

// Whether an upload without order data of this type is guarded against a
// resend at all. Not SPR: it locks the subscriber's access, which must never
// be kept from going out, and a repeat of it does no harm; every SPR is the
// same order, too, so a record would hold back every lock that follows.
bool resend_guarded(std::string_view order_type) noexcept;

// ---------------------------------------------------------------------------
// Upload

// The encrypted order data of an upload, as Base64 segments. Blocks of
// segment_bytes bytes are kept; next() encodes one and releases it.
class PackedData {
public:
    struct Segment {
        std::string text;    // at most segment_chars characters of Base64
        std::size_t number;  // counted from 1
        bool last;
    };

    // Encrypted bytes held in total, and the segments they make (0 for none).
    std::size_t byte_size() const noexcept { return bytes_; }
    std::size_t segment_count() const noexcept { return (bytes_ + segment_bytes - 1) / segment_bytes; }
    // Segments not handed out yet.
    std::size_t remaining() const noexcept { return blocks_.size() - taken_; }

    // The next segment, or none after the last. The text of an earlier
    // segment handed back as `reuse` is written over, which saves a fresh
    // buffer for every segment.
    std::optional<Segment> next(std::string reuse = {});

    // The whole Base64 text at once (what pack() returns); for tests and
    // small data. Does not consume the segments.
    std::string text() const;

    // Appends encrypted bytes (the packer's side).
    void append(std::string_view bytes);

private:
    std::vector<std::string> blocks_;
    std::size_t taken_ = 0;
    std::size_t bytes_ = 0;
};

// What the pass over the order data is asked to produce.
struct PackRequest {
    std::string_view aes_key;  // empty: compress only (the key orders' form)
    bool pack = true;          // false: the digests only (signature-only orders)
    bool signature_digest = true;
    // The upload hash over data, hostid and partnerid, when set.
    std::optional<std::pair<std::string_view, std::string_view>> upload_hash;
};

struct PackResult {
    PackedData data;             // empty unless asked to pack
    std::string signature_digest;  // 32 bytes, when asked
    std::string upload_hash;     // 40 hex digits, when asked
};

// One pass over `data`: digests, zlib (default level), AES-CBC with the EBICS
// padding under the zero IV. The result's text equals pack(data, aes_key).
// The key's size is checked before any work (the crypto seam's ValueError).
PackResult pack_order_data(std::string_view data, const PackRequest& request);

// ---------------------------------------------------------------------------
// Download

// Collects the Base64 segments of a download and, after the last, gives the
// order data: unpack() of the segments joined, with unpack()'s errors, which
// surface only in finish() (so every segment is fetched first).
class DownloadData {
public:
    using Sink = std::function<void(std::string_view)>;

    // `max_size` bounds the order data: the decoded segments as they arrive
    // and the inflated data, each raising ValueError "order data exceeds N
    // bytes" once beyond it (none: no limit).
    explicit DownloadData(std::optional<std::size_t> max_size = std::nullopt) : max_size_(max_size) {}

    // Decodes one segment's text; the text itself is not kept.
    void add_segment(std::string_view base64_text);
    std::size_t segments() const noexcept { return segments_; }
    std::size_t byte_size() const noexcept { return bytes_; }
    std::optional<std::size_t> max_size() const noexcept { return max_size_; }

    // Decrypts (when `aes_key` is not empty) and inflates, handing the order
    // data to `sink` piece by piece and releasing the encrypted bytes as it
    // goes. The object is spent afterwards. `max_output` bounds the inflated
    // size instead of the object's limit (ValueError "order data exceeds N
    // bytes").
    // A large result is best kept in a buffer that grows in place (realloc,
    // the host's bytes resize): a growing std::string holds its old and new
    // buffers at once, as the convenience form below does.
    void finish(std::string_view aes_key, const Sink& sink, std::optional<std::size_t> max_output = std::nullopt);
    std::string finish(std::string_view aes_key, std::optional<std::size_t> max_output = std::nullopt);

private:
    std::optional<std::size_t> max_size_;
    Base64Decoder decoder_;
    std::deque<std::string> blocks_;
    std::size_t bytes_ = 0;
    std::size_t segments_ = 0;
    bool finished_ = false;
};

// ---------------------------------------------------------------------------
// The end of the download loop

// The value of a `lastSegment` attribute read as the schema's boolean
// ("true"/"1", "false"/"0", surrounding XML white space allowed); none for
// other text.
std::optional<bool> parse_boolean(std::string_view text);

// Decides, after each response of a download, whether another transfer
// request must follow. The initialisation response carries segment 1.
//   - `lastSegment` "true"/"1" ends the loop; "false"/"0" asks for the next
//     segment; a missing attribute means "false" under H003 (the schema's
//     default) and ends the loop under H004, where it is required; any other
//     text ends the loop.
//   - With the bank's NumSegments, the loop stops there: a response at that
//     number that does not say it is the last raises RuntimeError "the bank
//     announced N segments, but segment N is not the last".
//   - Without it, more than `cap` segments raise RuntimeError "download
//     exceeds C segments without a last segment". The cap also bounds an
//     announced count: a NumSegments above it raises RuntimeError
//     "download of N segments exceeds the limit of C segments".
//   - NumSegments that is not a positive decimal number raises RuntimeError
//     "invalid NumSegments 'text'".
class SegmentLoop {
public:
    static constexpr std::size_t default_cap = 10000;

    SegmentLoop(bool h003, std::optional<std::string_view> num_segments, std::size_t cap = default_cap);

    // The response to the request for segment current() has arrived with this
    // `lastSegment` attribute (none when missing). Whether another must be
    // fetched; when so, current() has moved on to its number.
    bool more(std::optional<std::string_view> last_segment);

    std::size_t current() const noexcept { return current_; }
    // Whether the request for current() asks for the final segment (known
    // only from NumSegments): what the transfer request writes as its
    // `lastSegment`.
    bool current_is_last() const noexcept { return announced_ && current_ == *announced_; }
    std::optional<std::size_t> announced() const noexcept { return announced_; }

private:
    bool h003_;
    std::optional<std::size_t> announced_;
    std::size_t cap_;
    std::size_t current_ = 1;
    bool ended_ = false;
};

// ---------------------------------------------------------------------------
// The duplicate-upload guard

// The hashes of the last `capacity` completed uploads of the process, and
// those of the uploads under way. reserve() checks and claims a hash in one
// step, so of two threads uploading the same data only one goes on; the
// reservation records the hash when committed and gives it up otherwise (a
// failed upload records nothing).
//
// The record may also be kept by the caller (the host's list of recent
// uploads): reserve() with `recorded` asks it instead of the guard's own,
// under the guard's lock, and commit() then only ends the reservation; the
// caller records the hash before it commits, so the hash is never in
// neither place.
class UploadGuard {
public:
    static constexpr std::size_t capacity = 100;

    class Reservation {
    public:
        Reservation() = default;
        Reservation(Reservation&& other) noexcept;
        Reservation& operator=(Reservation&& other) noexcept;
        Reservation(const Reservation&) = delete;
        Reservation& operator=(const Reservation&) = delete;
        ~Reservation();

        // Records the hash as a completed upload.
        void commit();
        // Gives the hash up without recording it (also done on destruction).
        void release() noexcept;
        bool active() const noexcept { return guard_ != nullptr; }

    private:
        friend class UploadGuard;
        Reservation(UploadGuard* guard, std::string hash, bool own_record)
            : guard_(guard), hash_(std::move(hash)), own_record_(own_record) {}
        UploadGuard* guard_ = nullptr;
        std::string hash_;
        bool own_record_ = true;
    };

    // ValueError "document already uploaded" when the hash is recorded or
    // reserved.
    Reservation reserve(std::string hash);
    Reservation reserve(std::string hash, const std::function<bool(std::string_view)>& recorded);

    // The recorded hashes, oldest first.
    std::vector<std::string> recent() const;
    bool reserved(std::string_view hash) const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::deque<std::string> recent_;
    std::unordered_set<std::string> in_flight_;
};

// The message ids of the payment documents among the recorded uploads: each
// key (message_id_key) names the upload hash of the upload that carried it.
// The guard refuses the key while that hash is among the recorded uploads,
// so both leave the record together, by eviction or when the hash is removed
// on purpose. The latest `capacity` keys are kept, a key recorded again
// takes the place of its earlier entry.
class MessageIdRecord {
public:
    static constexpr std::size_t capacity = 10000;

    void record(std::string key, std::string upload_hash);
    // The upload hash recorded with the key, if any.
    std::optional<std::string> upload_hash(std::string_view key) const;
    std::size_t size() const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::deque<std::pair<std::string, std::string>> entries_;  // key, upload hash; oldest first
};

// The record of this process.
MessageIdRecord& message_ids();

// ---------------------------------------------------------------------------
// Identifiers the bank gives once

// The TransactionIDs of initialisation answers and the OrderIDs the bank
// gave to uploads, as this process has met them. A bank gives each of them
// once, so one met again means a recorded answer served a second time:
// EBICS answers are signed, but nothing in them binds them to the request
// they answer, and whoever recorded a session can serve its genuine answers
// again. The record is the process's, not one client's: an application that
// makes a new client for every job keeps it, and it cannot refuse a genuine
// answer, since no bank gives an identifier twice (each is recorded under
// the bank's host id, an OrderID also under the partner id and the order
// type: banks may number each order type of a partner on its own, and
// HVE, HVD and the customer protocols name an order by both). Only verified
// answers enter it, refusals included: a refusal that names an identifier
// met before may stand for a request that the bank took. The oldest of more
// than `capacity` identifiers are forgotten, so it holds about 1.5 MB at
// most (some 160 bytes for a TransactionID of 32 digits, its key held once).
// Across processes nothing is remembered: there the bank's certificate
// check is what keeps a recorded session from being served again.
class GivenIds {
public:
    static constexpr std::size_t capacity = 10000;

    // Records the identifier (XML white space around it ignored, hexadecimal
    // digits of a TransactionID in either case) and tells whether it is new:
    // false when it was met before.
    bool first_transaction_id(std::string_view host_id, std::string_view id);
    bool first_order_id(std::string_view host_id, std::string_view partner_id, std::string_view order_type,
                        std::string_view id);

    std::size_t size() const;
    void clear();

private:
    bool first(std::string key);

    mutable std::mutex mutex_;
    std::unordered_set<std::string> ids_;
    // The keys of ids_ in the order they came (its elements stay where they
    // are as it grows), so each key is held once.
    std::deque<const std::string*> order_;
};

// The record of this process.
GivenIds& given_ids();

// ---------------------------------------------------------------------------
// The request that completes an order

// The return code of the bank's verified answer, when an answer came: in the
// header (technical) or in the body (business).
enum class AnswerCode { None, Technical, Business };

// ---------------------------------------------------------------------------
// Key changes in the key ring

// The set that holds new user keys from before they are sent until the bank
// has accepted them.
inline constexpr std::string_view pending_user_set = "#USER_PENDING";

// The backup name of the user's replaced keys: "#USER_BACKUP_" and the local
// time ("%Y-%m-%d_%H:%M:%S"), with "_2", "_3", ... appended while `taken`
// says the name is in use, so no backup is ever replaced.
std::string backup_set_name(std::string_view local_time, const std::function<bool(std::string_view)>& taken);

// What a key change does with the new keys after the upload:
//   Install: the bank accepted them: back up the current set, store the new
//     one as "#USER", drop "#USER_PENDING";
//   Drop: the bank certainly did not apply them (the failure came before the
//     final request went out, or the bank refused the order with a business
//     return code);
//   Keep: the outcome is unknown (the final request went out and no answer
//     proves a refusal): the new keys stay under "#USER_PENDING".
enum class KeyChangeStep { Install, Drop, Keep };
enum class UploadFailure {
    None,          // the upload returned
    BeforeFinal,   // failed before the request that completes the order went out, or before it reached the bank
    EbicsError,    // the bank refused the order: a business return code (body) in the answer to the final request
    NoAnswer,      // the final request went out and no answer proves a refusal: transport failure, time-out,
                   // HTTP error, unverifiable answer, or a technical return code (header)
};

// How a failure of the request that completes an order (the last segment of
// an upload, the initialisation of one without segments, a receipt) bears on
// the order: `reached` tells whether bytes of it may have reached the bank,
// `code` the return code of the bank's verified answer, if one came. Only a
// business code refuses the order. A technical code proves nothing about it:
// whoever can send the client's signed request to the bank a second time
// gets one (the transaction is over, the nonce used) after the first has
// completed the order, and that genuine signed answer passes every check.
UploadFailure final_request_failure(bool reached, AnswerCode code) noexcept;

KeyChangeStep key_change_step(UploadFailure failure) noexcept;

}  // namespace zelvo::ebics::transaction
