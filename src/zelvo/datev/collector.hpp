// DATEV export: the collector of one delivery (one tax adviser, one client).
// It routes entries to data files by year, accounting number and input
// information and produces the file set: the data files "ED00001"... and the
// volume file "EV01", as a list or written into a folder or a ZIP archive.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "zelvo/datev/datafile.hpp"
#include "zelvo/datev/records.hpp"

namespace zelvo::datev {

inline constexpr std::size_t kMaxDataFiles = 99999;

// File name and content, in file order.
using FileSet = std::vector<std::pair<std::string, std::string>>;

class Collector {
public:
    enum class Field { Adviserid, Advisername, Clientid, Dfv, Mediumid, Password };

    // Checks one identification field as stored (trimmed where the field
    // is): ValueError "invalid <field>" for a negative number (DATEV numbers
    // have no sign), "max length of <field> exceeded" when it has more
    // characters than the field takes. Returns the value to store.
    static std::string checked(Field field, std::string_view value);

    // Ids are decimal texts of integers; the names are UTF-8. The fields are
    // checked in the order of the parameters.
    Collector(std::string_view adviserid, std::string_view advisername, std::string_view clientid,
              std::string_view dfv = {}, int kne = 4, std::string_view mediumid = "1",
              std::string_view password = {});

    const Identity& identity() const noexcept { return id_; }

    // Checks one number of a record (a decimal text) before anything is
    // stored: ValueError "invalid <keyword>" for a negative account or
    // accounting key, whose "-" would start a new field of the data set, and
    // "max length of <keyword> exceeded" for an account of more digits than
    // a subledger account has (kne + 1). Other keywords are not looked at.
    void check_number(std::string_view keyword, std::string_view value) const;
    void check_numbers(const Booking& b) const;
    void check_numbers(const CoreRecord& r) const;

    // The data file for a key, created when it is new (RuntimeError "max
    // number of data files exceeded" past 99999, ValueError "invalid
    // accountingno" from the data file).
    DataFile& file_for(int year, long long accountingno, std::string_view inputinfo);

    // Accounting number None or 0 means the default of the record's type:
    // 1 for accounting entries, 189 for core data (of the current year).
    // The record's numbers are checked first; a refused record changes
    // nothing.
    void add(std::string_view inputinfo, std::optional<long long> accountingno, const Booking& b);
    void add(std::string_view inputinfo, std::optional<long long> accountingno, const CoreRecord& r);

    // The data file for an entry given as keywords (the host's `add`), of
    // the type that entry_type() found: the booking year `year` for an
    // accounting entry, the current year for core data; the accounting
    // number or its default. First the numbers that the file's record type
    // takes are checked (check_number; `number_text` gives a number
    // keyword's decimal text, or nothing when the call has none); then the
    // file is found or made and the keywords are checked against its own
    // record type (an accounting number of 189 takes core data only):
    // TypeError "unexpected keyword arguments: ...".
    using NumberText = std::function<std::optional<std::string>(const char* keyword)>;
    DataFile& file_for_entry(RecordType type, int year, std::optional<long long> accountingno,
                             std::string_view inputinfo, const std::vector<std::string>& keywords,
                             const NumberText& number_text);

    // Data files in the order of their creation.
    std::size_t file_count() const noexcept { return files_.size(); }
    const DataFile& file(std::size_t i) const { return *files_.at(i); }

    // The file set: every data file that holds records, numbered from 1 in
    // order of creation, then "EV01"; empty when there is nothing to export.
    FileSet as_files() const;

    // The volume file for the given data files, numbered from 1.
    std::string volume_file(const std::vector<const DataFile*>& files) const;

private:
    Identity id_;
    std::vector<std::unique_ptr<DataFile>> files_;
    std::map<std::tuple<int, long long, std::string>, std::size_t> index_;
};

// The local calendar year now.
int current_year();

// The record type an entry's keywords name: an accounting entry when they
// hold "amount", else core data when they hold "account"; ValueError
// "unrecognized data record" otherwise.
RecordType entry_type(const std::vector<std::string>& keywords);

// The accounting number an entry goes to: the given one, or for none or 0
// the default of the record type (1 for accounting entries, 189 for core data).
long long accounting_number(RecordType type, std::optional<long long> given);

// Writes a file set: into a new ZIP archive (deflated entries) when `path`
// ends with ".zip" in any case, else into a folder (created when missing,
// one level; an existing empty one is filled where it is, never replaced). OSError "path already exists" for an existing regular file or
// a folder that has entries (where one is another user's folder that a save
// builds in, the message names it and its maker); OSError with the system's message for a failing
// file system; ValueError "embedded null byte" for a path holding a NUL,
// before anything is written. `produce` is called once, after the check of
// the path. What the saver's killed saves to `path` left (a built folder
// beside it, or in it once their export was complete) goes with the check,
// also where the save is then refused.
template <class Produce>
void save_files(const std::string& path, Produce&& produce);

// The parts of save_files, for callers that produce the set themselves.
void check_save_path(const std::string& path);
void write_files(const std::string& path, const FileSet& files);

template <class Produce>
void save_files(const std::string& path, Produce&& produce) {
    check_save_path(path);
    FileSet files = produce();
    write_files(path, files);
}

}  // namespace zelvo::datev
