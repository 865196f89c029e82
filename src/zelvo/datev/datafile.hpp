// DATEV export: one KNE data file in the making. Data sets fill 256-byte
// blocks; `read` assembles the whole file with its header, version, total and
// end records without touching the data file itself.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelvo/core.hpp"
#include "zelvo/datev/records.hpp"

namespace zelvo::datev {

inline constexpr std::size_t kBlockSize = 256;
inline constexpr std::size_t kMaxDataSet = 250;
inline constexpr std::size_t kMaxBlocks = 99999;

// The identification that every file of one delivery carries (the collector's
// settings, as stored texts).
struct Identity {
    std::string adviserid;    // decimal text
    std::string advisername;  // UTF-8
    std::string clientid;     // decimal text
    std::string dfv;          // UTF-8, trimmed
    int kne = 4;
    std::string mediumid;     // decimal text
    std::string password;     // UTF-8, trimmed
};

// The record type of a data file: 189 holds core data, every other
// accounting number accounting entries.
inline RecordType record_type_of(long long accountingno) noexcept {
    return accountingno == 189 ? RecordType::Core : RecordType::Account;
}

// A sum of whole cents of any size, as the booking records carry them: the
// total record holds exactly what the records add up to. Records of no cents
// below zero ("-0") alone give a negative zero, as they are written.
class CentSum {
public:
    // Adds the cents written as `digits` (decimal, without sign).
    void add(std::string_view digits, bool negative);
    bool negative() const noexcept { return negative_; }
    // The decimal digits of the absolute sum ("0" for none).
    std::string digits() const;
    // "-" before the digits when negative.
    std::string text() const {
        std::string out(negative_ ? 1 : 0, '-');
        return out += digits();
    }

private:
    bool negative_ = false;
    bool added_ = false;
    std::string magnitude_;  // decimal digits, least significant first, no zero at the top
};

class DataFile {
public:
    // ValueError "invalid accountingno" unless 1..69 or 189. `inputinfo`
    // keeps its first 16 characters.
    DataFile(int year, long long accountingno, std::string_view inputinfo = {});

    int year() const noexcept { return year_; }
    long long accountingno() const noexcept { return accountingno_; }
    const std::string& inputinfo() const noexcept { return inputinfo_; }
    const std::optional<Date>& date_min() const noexcept { return date_min_; }
    const std::optional<Date>& date_max() const noexcept { return date_max_; }
    const CentSum& total() const noexcept { return total_; }
    RecordType record_type() const noexcept { return record_type_of(accountingno_); }

    // Blocks of the finished file: 0 while nothing is written, else the data
    // blocks plus the header and closing blocks.
    std::size_t length() const noexcept;

    // Writes data sets, each whole into one block; empty ones are skipped.
    // All or nothing: ValueError "invalid data set" for a set that is longer
    // than 250 bytes or does not end with "y" (and is not "z"), RuntimeError
    // "max number of blocks exceeded" when a further block would take the
    // finished file past 99999 blocks. Nothing is written then.
    void write(const std::vector<std::string>& sets);

    // One record; the record's type must be the data file's (TypeError
    // otherwise). A failing record leaves the data file unchanged.
    void add(const Booking& booking);
    void add(const CoreRecord& record);

    // The whole KNE data file, or the empty string when nothing is written.
    std::string read(const Identity& id) const;

    // The data blocks as they stand (the last one unfinished).
    const std::vector<std::string>& blocks() const noexcept { return blocks_; }

private:
    int year_;
    long long accountingno_;
    std::string inputinfo_;
    std::optional<Date> date_min_;
    std::optional<Date> date_max_;
    CentSum total_;
    std::vector<std::string> blocks_;
};

// "%d%m%y" of a date.
std::string ddmmyy(const Date& d);

}  // namespace zelvo::datev
