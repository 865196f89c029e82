/*
 * Turns order data into encrypted Base64 segments for upload and joined segments back into order
 * data, with the bookkeeping around both. An upload runs once through digests, compressor and
 * Encryptor into PackedData, which then hands out one segment per next(). A download gathers
 * decoded blocks in DownloadData, whose finish() decrypts and inflates them once the loop that
 * SegmentLoop controls has ended. UploadGuard, MessageIdRecord and GivenIds each put a mutex
 * around their records, so threads can share them. The last functions map how the final request
 * ended to what happens to new keys.
 */
#include "zelvo/ebics/transaction.hpp"

#include <algorithm>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <utility>

#include <libxml/tree.h>
#include <openssl/crypto.h>

#include "zelvo/deflate.hpp"
#include "zelvo/ebics/crypto.hpp"
#include "zelvo/xml.hpp"

namespace zelvo::ebics::transaction {

namespace {

const std::string zero_iv(crypto::aes_block_size, '\0');

// Wipes and frees a string that held order data or key material.
void discard(std::string& s) noexcept {
    // A plain memset before a free may be optimised away as a dead store; OPENSSL_cleanse is not.
    if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
    // Swapping with a temporary gives the heap buffer back at once, whereas clear() would keep the
    // capacity.
    std::string().swap(s);
}

// Where the encrypted stream goes: straight into the packed blocks.
class Encryptor {
public:
    // Keeps a reference to `out`, which must outlive this object. An empty key leaves aes_ unset,
    // and put() then passes the bytes on unencrypted and finish() adds no padding.
    Encryptor(std::string_view key, PackedData& out) : out_(out) {
        if (!key.empty()) aes_.emplace(crypto::AesCbc::Direction::Encrypt, key, zero_iv);
    }

    void put(std::string_view plain) {
        if (plain.empty()) return;
        // Counts plain bytes, not cipher output, because finish() works out the padding from this
        // sum.
        total_ += plain.size();
        if (!aes_) {
            out_.append(plain);
            return;
        }
        std::string cipher = aes_->update(plain);
        out_.append(cipher);
    }

    // The EBICS padding (n-1 zero bytes, then n), then the cipher's end.
    void finish() {
        if (!aes_) return;
        // n is 1 to 16, never 0: after 100 plain bytes, 100 % 16 is 4 and n is 12 (eleven zeros,
        // then 0x0c); after 96 bytes a whole block of 16 is added. The reader can therefore always
        // take the last byte as a length.
        const std::size_t n = crypto::aes_block_size - total_ % crypto::aes_block_size;
        std::string pad(n - 1, '\0');
        pad.push_back(static_cast<char>(n));
        out_.append(aes_->update(pad));
        out_.append(aes_->finish());
    }

private:
    PackedData& out_;
    std::optional<crypto::AesCbc> aes_;
    std::size_t total_ = 0;
};

// Raises the error the host's unpack() raises for a bad Base64 text.
[[noreturn]] void rethrow_base64(const ValueError& e) { throw CustomError(base64_error_class, e.message()); }

}  // namespace

// ---------------------------------------------------------------------------
// Digests

namespace {

bool dropped(unsigned char c) { return c == '\r' || c == '\n' || c == 0x1a; }

// Copies the bytes of in[0, n) that the digest keeps to `out`; returns how
// many. Sixteen bytes at a time where none of them is dropped (text has a
// line end every few dozen bytes, binary data one in 85).
std::size_t keep_bytes(const unsigned char* in, std::size_t n, unsigned char* out) {
    // `out` needs room for n bytes even if few are kept, since the vector path stores 16 at a
    // time. As kept never exceeds i, such a store ends at or before out + n.
    std::size_t i = 0, kept = 0;
#if defined(__SSE2__)
    const __m128i cr = _mm_set1_epi8('\r'), lf = _mm_set1_epi8('\n'), eof = _mm_set1_epi8(0x1a);
    for (; i + 16 <= n; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(v, lf)),
                                         _mm_cmpeq_epi8(v, eof));
        // The mask has one bit per byte, so zero means that none of the sixteen is dropped and the
        // block can be copied whole.
        if (_mm_movemask_epi8(hit) == 0) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + kept), v);
            kept += 16;
            continue;
        }
        // A block with at least one dropped byte is filtered byte by byte; the next block tries
        // the fast path again.
        for (std::size_t j = i; j < i + 16; ++j)
            if (!dropped(in[j])) out[kept++] = in[j];
    }
#endif
    // Handles the last 0 to 15 bytes after the vector loop, or the whole input when SSE2 is not
    // available.
    for (; i < n; ++i)
        if (!dropped(in[i])) out[kept++] = in[i];
    return kept;
}

}  // namespace

void SignatureDigest::update(std::string_view data) {
    // The kept bytes are gathered into a buffer and hashed a buffer at a
    // time: one digest update per line would cost more than the hashing.
    constexpr std::size_t block = 64 * 1024;
    // Only ever grows, to the size of the largest piece, which is the room keep_bytes() requires.
    // A 256 KiB chunk needs 64 KiB here and takes four rounds.
    if (buf_.size() < std::min(block, data.size())) buf_.resize(std::min(block, data.size()));
    while (!data.empty()) {
        const std::size_t n = std::min(block, data.size());
        const std::size_t kept = keep_bytes(reinterpret_cast<const unsigned char*>(data.data()), n, buf_.data());
        // The cut into pieces does not show in the digest: each byte is kept or dropped on its
        // own, without looking at its neighbours.
        hasher_.update(std::string_view(reinterpret_cast<const char*>(buf_.data()), kept));
        data.remove_prefix(n);
    }
}

std::string s001_signature(const crypto::RsaKey& key, KeyVersion version, std::string_view message_digest) {
    switch (version) {
        case KeyVersion::A006: return sign(key, version, message_digest);
        case KeyVersion::A005: return sign_digest(key, version, message_digest);
        default: break;
    }
    throw ValueError("not a signature key version");
}

std::string UploadHash::finish(std::string_view hostid, std::string_view partnerid) {
    // Host before partner is part of the hash's definition; the other order would no longer match
    // hashes recorded earlier.
    hasher_.update(hostid);
    hasher_.update(partnerid);
    return hexlify(hasher_.finish());
}

std::string resend_hash(std::string_view order_type, std::string_view data, std::string_view params,
                        std::string_view host_id, std::string_view partner_id, std::string_view user_id) {
    crypto::Hasher hasher(crypto::Digest::SHA1);
    hasher.update("upload without order data");
    for (std::string_view field : {order_type, data, params, host_id, partner_id, user_id}) {
        // The length in front fixes where each field ends: "AB", "C" is hashed as "2:AB1:C" but
        // "A", "BC" as "1:A2:BC", so moving a character between fields changes the hash.
        const std::string length = std::to_string(field.size()) + ":";
        hasher.update(length);
        hasher.update(field);
    }
    return hexlify(hasher.finish());
}

bool resend_guarded(std::string_view order_type) noexcept { return order_type != "SPR"; }

namespace {

bool is_element(xmlNodePtr n) { return n != nullptr && n->type == XML_ELEMENT_NODE; }

std::string_view namespace_of(xmlNodePtr n) { return n->ns != nullptr ? xml::view(n->ns->href) : std::string_view(); }

}  // namespace

std::optional<std::string> payment_message_id(std::string_view data) {
    // The document's start, up to its group header: what follows the
    // header is not read, so a document is known by its message id whatever
    // comes after it.
    if (data.size() > document_head) data = data.substr(0, document_head);
    std::optional<std::string> found;
    try {
        xml::first_record(data, xml::RecordPattern{2, "GrpHdr", {}}, [&](xmlNodePtr header) {
            xmlNodePtr message = header->parent;
            // The parent may be missing or be the document node rather than an element, so each
            // step up is checked before it is used.
            xmlNodePtr root = is_element(message) ? message->parent : nullptr;
            if (!is_element(root) || xml::local_view(root->name) != "Document") return;
            const std::string_view ns = namespace_of(root);
            const std::string_view kind = xml::local_view(message->name);
            // Either condition is enough: a namespace containing "pain." admits any message name,
            // and the two initiation names are accepted in any namespace.
            if (ns.find("pain.") == std::string_view::npos && kind != "CstmrCdtTrfInitn" &&
                kind != "CstmrDrctDbtInitn")
                return;
            for (xmlNodePtr c = header->children; c != nullptr; c = c->next) {
                // MsgId must be a direct child in the header's own namespace; an element of that
                // name deeper down or in another namespace is passed over.
                if (!is_element(c) || !xml::same_name(c, "MsgId", namespace_of(header))) continue;
                std::optional<std::string> text = xml::collect_text(c->children);
                if (!text) return;
                std::string id(xml::xml_strip_view(*text));
                // The id is copied into a string of its own before it leaves the callback. One
                // that is blank after stripping leaves `found` unset, and later MsgId elements are
                // not tried.
                if (!id.empty()) found = std::move(id);
                return;
            }
        });
    } catch (...) {
        // A header that cannot be read, for whatever reason (not a
        // well-formed document up to its header, nested deeper than the
        // parser reads, out of memory): not a document to know by its
        // message id. The upload goes out guarded by its hash alone, as
        // any other order data.
        return std::nullopt;
    }
    return found;
}

std::string message_id_key(std::string_view message_id, std::string_view host_id, std::string_view partner_id) {
    crypto::Hasher hasher(crypto::Digest::SHA1);
    // This tag differs from the one in resend_hash(), which keeps the two kinds of key apart
    // although both are built from length-prefixed fields.
    hasher.update("payment document message id");
    for (std::string_view field : {message_id, host_id, partner_id}) {
        const std::string length = std::to_string(field.size()) + ":";
        hasher.update(length);
        hasher.update(field);
    }
    return hexlify(hasher.finish());
}

// ---------------------------------------------------------------------------
// Upload

void PackedData::append(std::string_view bytes) {
    while (!bytes.empty()) {
        // Every block but the last is filled to exactly segment_bytes: 1,000,000 bytes appended to
        // an empty object give blocks of 786,432 and 213,568. As 786,432 is divisible by 3, a full
        // block encodes without "=" and the segments' texts can simply be joined.
        if (blocks_.empty() || blocks_.back().size() == segment_bytes) {
            blocks_.emplace_back();
            // Reserves the full size up front, so that the many small appends do not reallocate
            // and copy the block.
            blocks_.back().reserve(segment_bytes);
        }
        std::string& block = blocks_.back();
        const std::size_t n = std::min(bytes.size(), segment_bytes - block.size());
        block.append(bytes.substr(0, n));
        bytes.remove_prefix(n);
        bytes_ += n;
    }
}

std::optional<PackedData::Segment> PackedData::next(std::string reuse) {
    if (taken_ >= blocks_.size()) return std::nullopt;
    std::string& block = blocks_[taken_];
    b64encode(block, reuse);
    // taken_ is still the index of this block, so the number is one higher; the last segment is
    // the one whose number equals the count of blocks.
    Segment s{std::move(reuse), taken_ + 1, taken_ + 1 == blocks_.size()};
    // Frees the bytes but leaves an empty string in the vector, so that indexes, segment numbers
    // and remaining() stay right.
    std::string().swap(block);
    ++taken_;
    return s;
}

std::string PackedData::text() const {
    std::string out;
    // Four characters for every started group of three: 100 bytes give 102 / 3 * 4 = 136.
    out.reserve((bytes_ + 2) / 3 * 4);
    // Starts at taken_ because blocks already handed out by next() are empty; the text then covers
    // only the remaining segments.
    for (std::size_t i = taken_; i < blocks_.size(); ++i) out += b64encode(blocks_[i]);
    return out;
}

PackResult pack_order_data(std::string_view data, const PackRequest& request) {
    // Declared before the encryptor, which writes into result.data by reference until its
    // finish().
    PackResult result;
    std::optional<Encryptor> encryptor;
    std::optional<deflate::Compressor> compressor;
    if (request.pack) {
        encryptor.emplace(request.aes_key, result.data);  // checks the key size first
        compressor.emplace();
    }
    std::optional<SignatureDigest> signature;
    if (request.signature_digest) signature.emplace();
    std::optional<UploadHash> hash;
    if (request.upload_hash) hash.emplace();

    // Empty data skips the loop, yet the compressor's finish() below still runs, so packing
    // nothing still goes through compression and padding.
    for (std::size_t at = 0; at < data.size(); at += read_chunk) {
        const std::string_view chunk = data.substr(at, read_chunk);
        // Both digests take the raw chunk, before compression.
        if (signature) signature->update(chunk);
        if (hash) hash->update(chunk);
        if (compressor) {
            std::string deflated = compressor->feed(chunk);
            encryptor->put(deflated);
        }
    }
    if (compressor) {
        // The compressor's remaining output has to go through put() before the encryptor finishes,
        // since the padding depends on the total length and ends the stream.
        std::string deflated = compressor->finish();
        encryptor->put(deflated);
        encryptor->finish();
    }
    if (signature) result.signature_digest = signature->finish();
    // Reading upload_hash here is valid because `hash` exists only when the request set it.
    if (hash) result.upload_hash = hash->finish(request.upload_hash->first, request.upload_hash->second);
    return result;
}

// ---------------------------------------------------------------------------
// Download

void DownloadData::add_segment(std::string_view base64_text) {
    if (finished_) throw RuntimeError("the download data has been finished");
    std::string block;
    // One decoder serves all segments; its finish() is called once, after the last of them.
    decoder_.feed(base64_text, block);
    bytes_ += block.size();
    // Checks the running sum before the block is stored, so a download over the limit stops at the
    // segment that crosses it.
    if (max_size_ && bytes_ > *max_size_) throw order_data_limit_error(*max_size_);
    ++segments_;
    // An empty segment is counted but adds no block.
    if (!block.empty()) blocks_.push_back(std::move(block));
}

void DownloadData::finish(std::string_view aes_key, const Sink& sink, std::optional<std::size_t> max_output) {
    if (finished_) throw RuntimeError("the download data has been finished");
    // Set before any work: the blocks are consumed on the way, so a call that fails halfway cannot
    // be repeated.
    finished_ = true;
    // The errors come in unpack()'s order: Base64, then the cipher (key,
    // block length, empty data), then zlib.
    try {
        decoder_.finish();
    } catch (const ValueError& e) {
        rethrow_base64(e);
    }
    std::optional<crypto::AesCbc> aes;
    if (!aes_key.empty()) {
        aes.emplace(crypto::AesCbc::Direction::Decrypt, aes_key, zero_iv);
        if (bytes_ % crypto::aes_block_size != 0) {
            // The cipher's own refusal of a partial block.
            crypto::AesCbc probe(crypto::AesCbc::Direction::Decrypt, aes_key, zero_iv);
            // The probe gets only the odd bytes: of 100 encrypted bytes, 100 % 16 = 4. It runs
            // before the real data, so nothing has reached the sink by then.
            probe.update(std::string(bytes_ % crypto::aes_block_size, '\0'));
            probe.finish();
        }
        // The wording is that of Python's ord() on an empty string. Past this line an encrypted
        // download holds at least one whole block, which tail.back() below relies on.
        if (bytes_ == 0) throw TypeError("ord() expected a character, but string of length 0 found");
    }

    // A limit given in the call replaces the object's own; with neither set the output is
    // unbounded.
    if (!max_output) max_output = max_size_;
    deflate::Decompressor inflater(deflate::Format::Zlib, max_output);
    auto inflate = [&](std::string_view piece) {
        if (piece.empty()) return;
        try {
            inflater.feed(piece, sink);
        } catch (const deflate::OutputLimitError& e) {
            throw order_data_limit_error(e.limit);
        } catch (const Error& e) {
            if (e.kind() != ErrorKind::Value) throw;
            throw CustomError(zlib_error_class, e.message());
        }
    };

    // The padding's length is the last plain byte, up to 255: the last 256
    // plain bytes wait until the end before they are inflated.
    constexpr std::size_t held = 256;
    std::string tail;
    while (!blocks_.empty()) {
        // Moved out of the deque so that each encrypted block is freed after its turn, while the
        // output grows.
        std::string block = std::move(blocks_.front());
        blocks_.pop_front();
        if (!aes) {
            inflate(block);
            continue;
        }
        std::string plain = aes->update(block);
        discard(block);
        tail += plain;
        discard(plain);
        // Passes on everything except the last 256 bytes: with 1008 decrypted bytes, 752 are
        // inflated and 256 wait.
        if (tail.size() > held) {
            const std::size_t ready = tail.size() - held;
            inflate(std::string_view(tail).substr(0, ready));
            tail.erase(0, ready);
        }
    }
    if (aes) {
        tail += aes->finish();
        // unpack() strips as many bytes as the last one says, without
        // checking them; the whole data when that is more than there is.
        const std::size_t plain_total = bytes_;
        // The cast keeps byte values above 127 from becoming negative where char is signed.
        const std::size_t n = static_cast<unsigned char>(tail.back());
        // Continuing with 1008 bytes and a last byte of 12: keep_total is 996, already is 752, so
        // the first 244 bytes of the tail are inflated. Since n is at most 255, no byte already
        // inflated could belong to the padding.
        const std::size_t keep_total = n >= plain_total ? 0 : plain_total - n;
        const std::size_t already = plain_total - tail.size();
        if (keep_total > already) inflate(std::string_view(tail).substr(0, keep_total - already));
        discard(tail);
    }
    try {
        // Runs outside the lambda, so its errors need the same translation here.
        inflater.finish();
    } catch (const Error& e) {
        if (e.kind() != ErrorKind::Value) throw;
        throw CustomError(zlib_error_class, e.message());
    }
}

std::string DownloadData::finish(std::string_view aes_key, std::optional<std::size_t> max_output) {
    std::string out;
    finish(aes_key, [&](std::string_view piece) { out.append(piece); }, max_output);
    return out;
}

// ---------------------------------------------------------------------------
// The end of the download loop

namespace {

std::string_view trim_xml_space(std::string_view s) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

}  // namespace

std::optional<bool> parse_boolean(std::string_view text) {
    // Matching is case-sensitive: "TRUE" gives no value, which SegmentLoop::more() treats as the
    // last segment.
    text = trim_xml_space(text);
    if (text == "true" || text == "1") return true;
    if (text == "false" || text == "0") return false;
    return std::nullopt;
}

SegmentLoop::SegmentLoop(bool h003, std::optional<std::string_view> num_segments, std::size_t cap)
    : h003_(h003), cap_(cap) {
    if (!num_segments) return;
    const std::string_view digits = trim_xml_space(*num_segments);
    bool ok = !digits.empty();
    std::size_t n = 0;
    // n stops growing once it is above the cap, which rules out overflow: with a cap of 10000,
    // "99999999999" stops at 99999. The remaining characters are still checked to be digits.
    for (char c : digits) {
        if (c < '0' || c > '9') {
            ok = false;
            break;
        }
        // Past the cap the exact value no longer matters.
        if (n <= cap_) n = n * 10 + static_cast<std::size_t>(c - '0');
    }
    // Catches empty text, non-digits and zero in any spelling such as "000"; the message quotes
    // the text untrimmed.
    if (!ok || n == 0) throw RuntimeError("invalid NumSegments '" + std::string(*num_segments) + "'");
    if (n > cap_)
        throw RuntimeError("download of " + std::string(digits) + " segments exceeds the limit of " +
                           std::to_string(cap_) + " segments");
    announced_ = n;
}

bool SegmentLoop::more(std::optional<std::string_view> last_segment) {
    if (ended_) throw RuntimeError("the download loop has ended");
    bool last;
    if (!last_segment) {
        last = !h003_;
    } else {
        const std::optional<bool> value = parse_boolean(*last_segment);
        last = !value || *value;
    }
    if (last) {
        ended_ = true;
        return false;
    }
    // With 3 announced, a response to segment 3 that is not the last raises here. The constructor
    // keeps announced_ within cap_, so this check comes into play before the cap does.
    if (announced_ && current_ >= *announced_)
        throw RuntimeError("the bank announced " + std::to_string(*announced_) + " segments, but segment " +
                           std::to_string(current_) + " is not the last");
    // Reached at the cap itself: with 10000, segment 10000 may be fetched but 10001 is never
    // requested.
    if (current_ >= cap_)
        throw RuntimeError("download exceeds " + std::to_string(cap_) + " segments without a last segment");
    ++current_;
    return true;
}

// ---------------------------------------------------------------------------
// The duplicate-upload guard

UploadGuard::Reservation::Reservation(Reservation&& other) noexcept
    : guard_(std::exchange(other.guard_, nullptr)), hash_(std::move(other.hash_)), own_record_(other.own_record_) {}

UploadGuard::Reservation& UploadGuard::Reservation::operator=(Reservation&& other) noexcept {
    if (this != &other) {
        // Gives up the hash held so far; overwriting it would leave it in in_flight_ and block
        // that upload from then on.
        release();
        guard_ = std::exchange(other.guard_, nullptr);
        hash_ = std::move(other.hash_);
        own_record_ = other.own_record_;
    }
    return *this;
}

UploadGuard::Reservation::~Reservation() { release(); }

void UploadGuard::Reservation::commit() {
    if (!guard_) throw RuntimeError("the reservation is no longer held");
    // Clearing guard_ first makes the destructor's release() do nothing and a second commit()
    // throw. The guard itself must outlive its reservations.
    UploadGuard& g = *std::exchange(guard_, nullptr);
    std::lock_guard<std::mutex> lock(g.mutex_);
    // Erasing and recording happen under one lock, so a concurrent reserve() cannot find the hash
    // in neither place.
    g.in_flight_.erase(hash_);
    if (!own_record_) return;
    g.recent_.push_back(std::move(hash_));
    while (g.recent_.size() > capacity) g.recent_.pop_front();
}

void UploadGuard::Reservation::release() noexcept {
    if (!guard_) return;
    // Clearing guard_ makes a repeated release harmless, so an explicit call followed by
    // destruction erases only once.
    UploadGuard& g = *std::exchange(guard_, nullptr);
    std::lock_guard<std::mutex> lock(g.mutex_);
    g.in_flight_.erase(hash_);
}

UploadGuard::Reservation UploadGuard::reserve(std::string hash) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (in_flight_.count(hash) || std::find(recent_.begin(), recent_.end(), hash) != recent_.end())
        throw ValueError("document already uploaded");
    in_flight_.insert(hash);
    return Reservation(this, std::move(hash), true);
}

UploadGuard::Reservation UploadGuard::reserve(std::string hash,
                                              const std::function<bool(std::string_view)>& recorded) {
    std::lock_guard<std::mutex> lock(mutex_);
    // `recorded` runs while mutex_ is held and must not call back into this guard: std::mutex is
    // not recursive.
    if (in_flight_.count(hash) || recorded(hash)) throw ValueError("document already uploaded");
    in_flight_.insert(hash);
    return Reservation(this, std::move(hash), false);
}

std::vector<std::string> UploadGuard::recent() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return {recent_.begin(), recent_.end()};
}

bool UploadGuard::reserved(std::string_view hash) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return in_flight_.count(std::string(hash)) != 0;
}

void UploadGuard::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Uploads under way stay in in_flight_; those reserved against the guard's own record are
    // still recorded when they commit.
    recent_.clear();
}

void MessageIdRecord::record(std::string key, std::string upload_hash) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto same = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e.first == key; });
    // Removing the earlier entry keeps keys unique and moves a repeated key to the newest end, so
    // it is evicted last.
    if (same != entries_.end()) entries_.erase(same);
    entries_.emplace_back(std::move(key), std::move(upload_hash));
    while (entries_.size() > capacity) entries_.pop_front();
}

std::optional<std::string> MessageIdRecord::upload_hash(std::string_view key) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Searches from the newest entry; as record() keeps keys unique, the first match is the only
    // one.
    for (auto e = entries_.rbegin(); e != entries_.rend(); ++e)
        if (e->first == key) return e->second;
    return std::nullopt;
}

std::size_t MessageIdRecord::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
}

void MessageIdRecord::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.clear();
}

MessageIdRecord& message_ids() {
    // The local static is built once even if several threads call first, and is never deleted, so
    // code that runs during process exit can still use it.
    static MessageIdRecord* record = new MessageIdRecord();  // lives as long as the process
    return *record;
}

// ---------------------------------------------------------------------------
// Identifiers the bank gives once

namespace {

// The text without XML white space around it, upper-cased (ASCII).
std::string id_text(std::string_view id) {
    std::string out(trim_xml_space(id));
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

}  // namespace

bool GivenIds::first_transaction_id(std::string_view host_id, std::string_view id) {
    // The leading "T" or "O" keeps transaction ids and order ids apart in the one set, and the
    // line feeds separate the fields.
    std::string key = "T";
    key.append(host_id).push_back('\n');
    key += id_text(id);
    return first(std::move(key));
}

bool GivenIds::first_order_id(std::string_view host_id, std::string_view partner_id, std::string_view order_type,
                              std::string_view id) {
    std::string key = "O";
    key.append(host_id).push_back('\n');
    key.append(partner_id).push_back('\n');
    key.append(order_type).push_back('\n');
    // Unlike a transaction id, an order id keeps its case, so two spellings that differ only in
    // case count as different.
    key += trim_xml_space(id);
    return first(std::move(key));
}

bool GivenIds::first(std::string key) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto [at, fresh] = ids_.insert(std::move(key));
    // An identifier met again keeps its old place in order_: eviction goes by first arrival, not
    // by last use.
    if (!fresh) return false;
    order_.push_back(&*at);
    while (order_.size() > capacity) {
        // The set entry goes first, while the pointer at the front still leads to its key;
        // afterwards the pointer dangles and is popped without being read.
        ids_.erase(ids_.find(*order_.front()));
        order_.pop_front();
    }
    return true;
}

std::size_t GivenIds::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return order_.size();
}

void GivenIds::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    // The pointers go before the strings they point to.
    order_.clear();
    ids_.clear();
}

GivenIds& given_ids() {
    static GivenIds* ids = new GivenIds();  // lives as long as the process
    return *ids;
}

// ---------------------------------------------------------------------------
// The request that completes an order

UploadFailure final_request_failure(bool reached, AnswerCode code) noexcept {
    // Without contact the code is ignored. After contact, both a technical code and no code at all
    // give NoAnswer, which key_change_step() turns into Keep.
    if (!reached) return UploadFailure::BeforeFinal;
    return code == AnswerCode::Business ? UploadFailure::EbicsError : UploadFailure::NoAnswer;
}

// ---------------------------------------------------------------------------
// Key changes

std::string backup_set_name(std::string_view local_time, const std::function<bool(std::string_view)>& taken) {
    const std::string base = "#USER_BACKUP_" + std::string(local_time);
    std::string name = base;
    // Counts up until a name is free: with the plain name and "_2" in use, the result ends in
    // "_3".
    for (unsigned n = 2; taken(name); ++n) name = base + "_" + std::to_string(n);
    return name;
}

KeyChangeStep key_change_step(UploadFailure failure) noexcept {
    switch (failure) {
        case UploadFailure::None: return KeyChangeStep::Install;
        case UploadFailure::BeforeFinal:
        case UploadFailure::EbicsError: return KeyChangeStep::Drop;
        case UploadFailure::NoAnswer: break;
    }
    // NoAnswer, and any value the switch does not name, ends here: Keep is the one outcome that
    // neither installs nor discards the new keys.
    return KeyChangeStep::Keep;
}

}  // namespace zelvo::ebics::transaction
