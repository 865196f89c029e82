/*
 * Stateless rules for a mandate: sequence types are derived from flags or code text and turned
 * back into codes, and validity is decided purely from the values and date passed in.
 */
#include "zelvo/sepa/mandate.hpp"

#include "zelvo/calendar.hpp"
#include "zelvo/text.hpp"

namespace zelvo::sepa {

std::string_view sequence_code(SequenceType type) noexcept {
    switch (type) {
        case SequenceType::OOFF: return "OOFF";
        case SequenceType::FRST: return "FRST";
        case SequenceType::RCUR: return "RCUR";
        case SequenceType::FNAL: return "FNAL";
    }
    // Reached only by a value outside the four enumerators.
    return "OOFF";
}

SequenceType initial_sequence_type(bool recurrent, bool executed) {
    if (!recurrent) return SequenceType::OOFF;
    return executed ? SequenceType::RCUR : SequenceType::FRST;
}

SequenceType sequence_type_for(std::string_view value, bool one_off) {
    std::string code = text::upper(value);
    SequenceType type;
    if (code == "OOFF") type = SequenceType::OOFF;
    else if (code == "FRST") type = SequenceType::FRST;
    else if (code == "FNAL") type = SequenceType::FNAL;
    else if (code == "RCUR") type = SequenceType::RCUR;
    else throw ValueError("invalid sequence-type");
    // Tested after the code itself, so an unknown code fails as invalid even on a one-off mandate.
    if (one_off && type != SequenceType::OOFF) throw ValueError("mandate is one off");
    return type;
}

SequenceType sequence_type_of(bool first, bool last) {
    if (first) return last ? SequenceType::OOFF : SequenceType::FRST;
    return last ? SequenceType::FNAL : SequenceType::RCUR;
}

bool mandate_is_valid(const Validity& v, const Date& today) {
    // Comes first, so without a PDF even a closed mandate passes.
    if (!v.has_pdf) return true;
    if (!v.is_signed || v.closed) return false;
    if (!v.recurrent && v.executed) return false;
    std::optional<Date> reference = v.executed ? v.executed : v.signed_on;
    // An age of 1080 days passes, 1081 fails; with neither date no age limit applies.
    if (reference && calendar::days_between(*reference, today) > 1080) return false;
    return true;
}

}  // namespace zelvo::sepa
