/*
 * Collects encoded data sets into blocks and, on request, wraps them with a header block and a
 * closing block into one file image. A record passes through its encoder and then through write,
 * which decides which block each set goes to. For booking files a date range and a cent total are
 * kept beside the blocks and updated only after write has succeeded. Assembly only reads this
 * state, so more records can follow and the file can be read again.
 */
#include "zelvo/datev/datafile.hpp"

#include <algorithm>

#include "zelvo/datev/module.hpp"

namespace zelvo::datev {

namespace {

// Gives the last two decimal digits: 7 becomes "07", 123 becomes "23". The value must not be
// negative, or the characters would fall below '0'.
std::string two(int v) {
    std::string s;
    s.push_back(static_cast<char>('0' + (v / 10) % 10));
    s.push_back(static_cast<char>('0' + v % 10));
    return s;
}

std::string finished(std::string block) {
    if (block.size() < kBlockSize) block.append(kBlockSize - block.size(), '\0');
    return block;
}

}  // namespace

void CentSum::add(std::string_view digits, bool negative) {
    // Reversed, so that index i is the same decimal place in both numbers and a carry can be
    // appended at the end.
    std::string other(digits.rbegin(), digits.rend());
    while (!other.empty() && other.back() == '0') other.pop_back();
    // Taken before added_ is set, because a zero must know whether anything came before it: "-0"
    // after "-0" stays negative, "0" after "-0" does not.
    bool first = !added_;
    added_ = true;
    if (other.empty()) {
        // No cents, written "-0" below zero: zeros alone keep that sign
        // while all of them have it.
        if (magnitude_.empty()) negative_ = negative && (first || negative_);
        return;
    }
    // An empty sum has no sign to defend, so it takes that of the addend and goes through the
    // same-sign branch.
    if (magnitude_.empty()) negative_ = negative;
    if (negative == negative_) {
        if (other.size() > magnitude_.size()) magnitude_.resize(other.size(), '0');
        int carry = 0;
        for (std::size_t i = 0; i < magnitude_.size(); ++i) {
            int d = (magnitude_[i] - '0') + (i < other.size() ? other[i] - '0' : 0) + carry;
            magnitude_[i] = static_cast<char>('0' + d % 10);
            carry = d / 10;
        }
        // Two digits and a carry make at most 19, so the carry is 1 at most. 95 + 7 is stored as
        // "59" and "7" and ends as "201", that is 102.
        if (carry) magnitude_.push_back('1');
        return;
    }
    // Opposite signs: the smaller magnitude comes off the larger, whose sign
    // the sum keeps.
    auto smaller = [](const std::string& a, const std::string& b) {
        // Neither number has a zero at the top, so the longer one is larger. Equal lengths are
        // compared from the most significant digit, which is stored last.
        if (a.size() != b.size()) return a.size() < b.size();
        return std::lexicographical_compare(a.rbegin(), a.rend(), b.rbegin(), b.rend());
    };
    if (smaller(magnitude_, other)) {
        // With the larger number in magnitude_, the last borrow is 0. For 30 plus -50, "03" and
        // "05" change places, the sum turns negative and 20 remains.
        magnitude_.swap(other);
        negative_ = negative;
    }
    int borrow = 0;
    for (std::size_t i = 0; i < magnitude_.size(); ++i) {
        int d = (magnitude_[i] - '0') - (i < other.size() ? other[i] - '0' : 0) - borrow;
        borrow = d < 0;
        // A place that falls below zero borrows ten from the next: 2 - 7 gives d = -5 and is
        // stored as 5 with borrow 1.
        magnitude_[i] = static_cast<char>('0' + d + 10 * borrow);
    }
    while (!magnitude_.empty() && magnitude_.back() == '0') magnitude_.pop_back();
    // Amounts that cancel out leave a plain zero without a sign.
    if (magnitude_.empty()) negative_ = false;
}

std::string CentSum::digits() const {
    if (magnitude_.empty()) return "0";
    return std::string(magnitude_.rbegin(), magnitude_.rend());
}

// C++ keeps the sign of the dividend in %, so 100 is added and reduced again to bring any year
// into 0..99, as two needs.
std::string ddmmyy(const Date& d) { return two(d.day) + two(d.month) + two(((d.year % 100) + 100) % 100); }

DataFile::DataFile(int year, long long accountingno, std::string_view inputinfo)
    : year_(year), accountingno_(accountingno) {
    if (accountingno < 1 || (accountingno > 69 && accountingno != 189)) throw ValueError("invalid accountingno");
    inputinfo_ = std::string(first_chars(inputinfo, 16));
    // There is one block from the start, since back() and front() are used without a check. An
    // empty first block means that nothing has been written.
    blocks_.emplace_back();
}

std::size_t DataFile::length() const noexcept {
    if (blocks_.front().empty()) return 0;
    return blocks_.size() + 2;
}

void DataFile::write(const std::vector<std::string>& sets) {
    // Plan first: where each set goes, and whether the blocks suffice.
    std::size_t count = blocks_.size();
    std::size_t fill = blocks_.back().size();
    for (const auto& s : sets) {
        if (s.empty()) continue;
        if (!valid_data_set(s)) throw ValueError("invalid data set");
        // A set is not split. With 200 bytes used, a set of 60 would reach 260 and so opens the
        // next block.
        if (fill + s.size() > kMaxDataSet) {
            // The 2 stands for the header and closing blocks: 99997 data blocks already make a
            // full file, and another is refused.
            if (count + 2 >= kMaxBlocks) throw RuntimeError("max number of blocks exceeded");
            ++count;
            fill = 0;
        }
        fill += s.size();
    }
    // Then write: nothing below can fail but allocation.
    for (const auto& s : sets) {
        if (s.empty()) continue;
        // This must stay the same test as in the plan above, or the blocks counted there would not
        // be the ones opened here.
        if (blocks_.back().size() + s.size() > kMaxDataSet) {
            blocks_.back().append(kBlockSize - blocks_.back().size(), '\0');
            blocks_.emplace_back();
            blocks_.back().reserve(kMaxDataSet);
        }
        blocks_.back() += s;
    }
}

void DataFile::add(const Booking& b) {
    if (record_type() != RecordType::Account)
        throw TypeError("unexpected keyword arguments: date, amount, creditaccount, debitaccount");
    if (b.date.year != year_) throw ValueError("year does not match");
    // Encoding comes first because it rejects amounts that are not finite, which round_digits
    // alone would let through.
    std::string set = encode_booking(b);
    // The cents as the record writes them, summed as whole numbers: in
    // floating point the total drifts from its records by a cent or more.
    std::string cents = round_digits(b.amount * 100);
    // Dates and total follow only after this call, which may throw, so a refused record does not
    // count in them.
    write({set});
    if (!date_min_ || b.date < *date_min_) date_min_ = b.date;
    if (!date_max_ || b.date > *date_max_) date_max_ = b.date;
    // The sign comes from the amount and not from the rounded digits: -0.001 adds "0" as negative,
    // matching the "-0" in its record.
    total_.add(cents, b.amount < 0);
}

void DataFile::add(const CoreRecord& r) {
    if (record_type() != RecordType::Core) throw TypeError("unexpected keyword arguments: account, name1");
    write(encode_core(r));
}

std::string DataFile::read(const Identity& id) const {
    if (length() == 0) return {};
    const bool booking = record_type() == RecordType::Account;
    // Only the first character of the number is used, so 42 gives "4".
    std::string kne = std::to_string(id.kne).substr(0, 1);

    // The literal is split because a hex escape takes in every hex digit that follows, and the "1"
    // would become part of \x18.
    std::string header = "\x1D\x18" "1";
    header += zero_fill(id.mediumid, 3);
    header += booking ? "11" : "13";
    // Padding has to come after the preparation, which strips blanks at the end and leaves one
    // byte per character.
    header += pad_right(prepare_text(id.dfv, 2), 2);
    header += zero_fill(id.adviserid, 7);
    header += zero_fill(id.clientid, 5);
    header += zero_fill(std::to_string(accountingno_), 4);
    // zero_fill also cuts from the left, so 2024 becomes "24".
    header += zero_fill(std::to_string(year_), 2);
    if (booking) {
        // A booking file that holds records always has its date range.
        header += date_min_ ? ddmmyy(*date_min_) : std::string(6, ' ');
        header += date_max_ ? ddmmyy(*date_max_) : std::string(6, ' ');
        header += "001";
    }
    header += pad_right(prepare_text(id.password, 4), 4);
    header += pad_right(prepare_text(product_name(), 16), 16);
    header += pad_right(prepare_text(inputinfo_, 16), 16);
    header += "y";
    header += booking ? "\xB5" : "\xB6";
    header += "1," + kne + "," + kne + ",----\x1C" "y";

    std::string closing;
    if (booking) {
        // The letter carries the sign and the digits follow without one: -1250 cents give
        // "w1250y", and the end record makes it "w1250yz".
        closing = total_.negative() ? "w" : "x";
        closing += total_.digits();
        closing += "y";
        // The sum can have any number of digits, so its record is checked here like a data set.
        if (closing.size() > kMaxDataSet) throw ValueError("invalid data set");
    }
    closing += "z";

    std::string out;
    out.reserve((blocks_.size() + 2) * kBlockSize);
    out += finished(std::move(header));
    for (const auto& block : blocks_) {
        out += block;
        // The last block is filled up in the output only. In blocks_ it stays short, so that later
        // sets can still be appended to it.
        if (block.size() < kBlockSize) out.append(kBlockSize - block.size(), '\0');
    }
    out += finished(std::move(closing));
    return out;
}

}  // namespace zelvo::datev
