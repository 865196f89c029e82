// Fixed contents of the zelvo.sepa code tables and mandate texts.
#include "zelvo/sepa/tables.hpp"

namespace zelvo::sepa {

namespace {

// Rows are in ascending byte order of the code, digits before letters (AG02 stands before AGNT),
// and no code appears twice; a new row belongs at its sorted place. return_codes() exposes the
// rows in exactly this order, so a change of order shows wherever the table is listed. The
// numbering has gaps (AM07 is followed by AM09), so a search by code has to cope with finding no
// row.
const CodeText kReturnCodes[] = {
    {"AC01", "Account identifier incorrect (invalid IBAN)"},
    {"AC03", "Creditor account identifier incorrect"},
    {"AC04", "Account closed"},
    {"AC06", "Account blocked"},
    {"AC13", "Invalid debtor account type (debtor is consumer)"},
    {"AG01", "Transaction forbidden on this type of account"},
    {"AG02", "Invalid bank operation code"},
    {"AGNT", "Incorrect agent (bank of the payee)"},
    {"AM01", "Amount is zero"},
    {"AM02", "Amount exceeds the maximum allowed"},
    {"AM03", "Currency not allowed"},
    {"AM04", "Insufficient funds on the account"},
    {"AM05", "Duplicate payment/collection"},
    {"AM06", "Amount below the minimum allowed"},
    {"AM07", "Amount blocked by regulatory authorities"},
    {"AM09", "Amount received is not the amount agreed"},
    {"AM10", "Control sum does not match the amounts"},
    {"ARDT", "Transaction has already been returned"},
    {"BE01", "Name does not match with the account holder's name"},
    {"BE04", "Creditor address missing or incorrect"},
    {"BE05", "Creditor identifier incorrect"},
    {"BE06", "End customer unknown at the bank"},
    {"BE07", "Debtor address missing or incorrect"},
    {"CNOR", "Creditor bank is not registered"},
    {"CURR", "Currency of the payment is incorrect"},
    {"CUST", "Cancellation requested by the debtor"},
    {"CUTA", "Cancellation requested because of an investigation"},
    {"DNOR", "Debtor bank is not registered"},
    {"DT01", "Invalid date (e.g. wrong settlement date)"},
    {"DUPL", "Duplicate payment"},
    {"ED01", "Correspondent bank not possible"},
    {"ED03", "Balance information requested"},
    {"ED05", "Settlement of the transaction failed"},
    {"EMVL", "Card payment without EMV technology (fraud)"},
    {"FF01", "Invalid file format"},
    {"FF05", "Invalid type of direct debit"},
    {"FOCR", "Return following a cancellation request"},
    {"FRAD", "Fraudulent origin. payment"},
    {"LEGL", "Legal decision or regulatory reason"},
    {"MD01", "No valid mandate"},
    {"MD02", "Mandate data missing or incorrect"},
    {"MD03", "Invalid file format for other reason"},
    {"MD04", "Invalid file format for grouping indicator"},
    {"MD05", "Collection not due"},
    {"MD06", "Refund by debtor"},
    {"MD07", "End customer is deceased"},
    {"MS02", "Refusal by the customer (reason not specified)"},
    {"MS03", "Refusal by the bank (reason not specified)"},
    {"NARR", "Reason not specified (see info text)"},
    {"NOAS", "No answer from the customer"},
    {"NOOR", "Original transaction never received"},
    {"PINL", "Payment is not in line with the scheme rules"},
    {"PY01", "Unknown BIC in the routing table"},
    {"RC01", "Bank identifier incorrect (invalid BIC)"},
    {"RF01", "Transaction reference is not unique"},
    {"RR01", "Debtor account or identification missing"},
    {"RR02", "Debtor name or address missing"},
    {"RR03", "Creditor name or address missing"},
    {"RR04", "Regulatory reason"},
    {"SL01", "Specific service offered by the debtor bank"},
    {"SL02", "Specific service offered by the creditor bank"},
    {"SVNR", "Service was not rendered"},
    {"TECH", "Technical problems resulting in erroneous payments"},
    {"TM01", "File received after the cut-off time"},
    {"UPAY", "Undue payment"},
};

// Sorted by code without duplicates, like the return codes, but a separate code list from the
// external purpose codes below. Some codes are in both with different wording: BONU is "the
// payment of a bonus" here and "related to payment of a bonus" there. Others exist here only, such
// as CORT, DIVI and EPAY. A code must therefore be looked up in the table of its own kind. Where a
// long text is split over several literals the compiler joins them, so the space at the end of a
// piece is part of the text.
const CodeText kCategoryPurposeCodes[] = {
    {"BONU", "Transaction is the payment of a bonus."},
    {"CASH", "Transaction is a general cash management instruction."},
    {"CBLK", "A Service that is settling money for a bulk of card transactions, while referring to a specific "
             "transaction file or other information like terminal ID, card acceptor ID or other transaction "
             "details."},
    {"CCRD", "Transaction is related to a payment of credit card."},
    {"CORT", "Transaction is related to settlement of a trade, eg a foreign exchange deal or a securities "
             "transaction."},
    {"DCRD", "Transaction is related to a payment of debit card."},
    {"DIVI", "Transaction is the payment of dividends."},
    {"EPAY", "Transaction is related to ePayment via Online-Banking"},
    {"FCOL", "A Service that is settling card transaction related fees between two parties."},
    {"GOVT", "Transaction is a payment to or from a government department."},
    {"HEDG", "Transaction is related to the payment of a hedging operation."},
    {"ICCP", "Transaction is reimbursement of credit card payment."},
    {"IDCP", "Transaction is reimbursement of debit card payment."},
    {"INTC", "Transaction is an intra-company payment, ie, a payment between two companies belonging to the "
             "same group."},
    {"INTE", "Transaction is the payment of interest."},
    {"LOAN", "Transaction is related to the transfer of a loan to a borrower."},
    {"OTHR", "Other payment purpose."},
    {"PENS", "Transaction is the payment of pension."},
    {"SALA", "Transaction is the payment of salaries."},
    {"SECU", "Transaction is the payment of securities."},
    {"SSBE", "Transaction is a social security benefit, ie payment made by a government to support "
             "individuals."},
    {"SUPP", "Transaction is related to a payment to a supplier."},
    {"TAXS", "Transaction is the payment of taxes."},
    {"TRAD", "Transaction is related to the payment of a trade finance transaction."},
    {"TREA", "Transaction is related to treasury operations.  E.g. financial contract settlement."},
    {"VATX", "Transaction is the payment of value added tax."},
    {"WHLD", "Transaction is the payment of withholding tax."},
};

// The longest of the three code tables, again in ascending order with each code once. It does not
// contain the category table as a subset: dividends are DIVD here but DIVI there, and EPAY has no
// row here. Merging the two tables, or falling back from one to the other, would change which
// codes have a text and which text they get.
const CodeText kExternalPurposeCodes[] = {
    {"ACCT", "Transaction moves funds between 2 accounts of same account holder at the same bank."},
    {"ADMG", "Transaction is related to a payment associated with administrative management."},
    {"ADVA", "Transaction is an advance payment."},
    {"AEMP", "Transaction is related to a payment of active employment policy."},
    {"AGRT", "Transaction is related to the agricultural domain."},
    {"AIRB", "Transaction is a payment for air transport related business."},
    {"ALLW", "Transaction is the payment of allowances."},
    {"ALMY", "Transaction is the payment of alimony."},
    {"ANNI", "Transaction settles annuity related to credit, insurance, investments, other.n"},
    {"ANTS", "Transaction is a payment for anesthesia services."},
    {"AREN", "Transaction is related to a payment associated with an Account Receivable Entry."},
    {"BBSC", "Transaction is related to a payment of baby bonus."},
    {"BECH", "Transaction is related to a payment of child benefit."},
    {"BENE", "Transaction is related to a payment to a person who is unemployed or disabled."},
    {"BEXP", "Transaction is related to a payment of business expenses."},
    {"BLDM", "Transaction is related to a payment associated with building maintenance."},
    {"BOCE", "Transaction is related to a payment associated with a Back Office Conversion Entry."},
    {"BONU", "Transaction is related to payment of a bonus."},
    {"BUSB", "Transaction is a payment for bus transport related business."},
    {"CAFI", "Transaction is the payment of custodian account management fees."},
    {"CASH", "Transaction is a general cash management instruction."},
    {"CBFF", "Transaction is related to a payment of capital building fringe fortune."},
    {"CBLK", "A Service that is settling money for a bulk of card transactions, while referring to a specific "
             "transaction file or other information like terminal ID, card acceptor ID or other transaction "
             "details."},
    {"CBTV", "Transaction is related to a payment of cable TV bill."},
    {"CCRD", "Transaction is related to a payment of credit card account."},
    {"CDBL", "Transaction is related to a payment of a credit card bill."},
    {"CDCB", "Transaction is a card payment for goods and services with cash back."},
    {"CDCD", "Transaction is a cash withdrawal with a card at an ATM or a counter."},
    {"CDCS", "Transaction is a cash disbursement with surcharging."},
    {"CDDP", "Transaction is a card payment with deferred payment."},
    {"CDOC", "Transaction is an original credit to a card."},
    {"CDQC", "Transaction is a card payment for a quasi-cash purchase."},
    {"CFDI", "Transaction is the payment of capital falling due."},
    {"CFEE", "Transaction is the payment of a cancellation fee."},
    {"CHAR", "Transaction is a payment for charity reasons."},
    {"CLPR", "Transaction is a payment of car loan principal."},
    {"CMDT", "Transaction is related to a payment of commodities."},
    {"COLL", "Transaction is a collection of funds initiated via a credit transfer or direct debit."},
    {"COMC", "Transaction is related to a payment of commercial credit or debit. (formerly CommercialCredit)"},
    {"COMM", "Transaction is the payment of commission."},
    {"COMT", "Transaction is a payment used by a third party who can collect funds to pay on behalf of "
             "consumers."},
    {"COST", "Transaction is related to a payment of costs."},
    {"CPKC", "Transaction is a payment of car park charges."},
    {"CPYR", "Transaction is the payment of copyright."},
    {"CSDB", "Transaction is related to a cash disbursement."},
    {"CSLP", "Transaction is a payment of a company social loan to a bank."},
    {"CVCF", "Transaction is a payment for convalescent care facility services."},
    {"DBTC", "Transaction is a collection of funds initiated via a debit transfer."},
    {"DCRD", "Transaction is related to a debit card payment."},
    {"DEPT", "Transaction is releted to a payment of deposit."},
    {"DERI", "Transaction is related to a derivatives transaction."},
    {"DIVD", "Transaction is the payment of dividends."},
    {"DMEQ", "Transaction is a payment is for use of durable medical equipment."},
    {"DNTS", "Transaction is a payment for dental services."},
    {"EDUC", "Transaction is related to a payment of study/tuition fees."},
    {"ELEC", "Transaction is related to a payment of electricity bill."},
    {"ENRG", "Transaction is related to a utility operation for energy."},
    {"ESTX", "Transaction is related to a payment of estate tax."},
    {"ETUP", "Transaction is a top up of an electronic purse."},
    {"FAND", "Transaction is the payment of financial aid in case of a natural disaster."},
    {"FCOL", "A Service that is settling card transaction related fees between two parties."},
    {"FCPM", "Transaction is the payment for late fees & charges. E.g Credit card charges"},
    {"FERB", "Transaction is a payment for ferry related business."},
    {"FREX", "Transaction is related to a foreign exchange operation."},
    {"FWLV", "Transaction is related to a payment of a foreign worker levy."},
    {"GASB", "Transaction is related to a payment of gas bill."},
    {"GDDS", "Transaction is related to purchase and sale of goods."},
    {"GDSV", "Transaction is related to purchase and sale of goods and services."},
    {"GFRP", "Transaction is a compensation to unemployed persons paid from a guarantee fund."},
    {"GOVI", "Transaction is related to a payment of government insurance."},
    {"GOVT", "Transaction is a payment to or from a government department."},
    {"GSCB", "Transaction is related to purchase and sale of goods and services with cash back."},
    {"GSTX", "Transaction is related to a payment of goods and services tax."},
    {"GVEA", "Transaction is the payment of Austrian government employees category A."},
    {"GVEB", "Transaction is the payment of Austrian government employees category B."},
    {"GVEC", "Transaction is the payment of Austrian government employees category C."},
    {"GVED", "Transaction is the payment of Austrian government employees category D."},
    {"GWLT", "Transaction is a payment to a victim of war or to a person with a war related disability."},
    {"HEDG", "Transaction is related to a hedging operation."},
    {"HLRP", "Transaction is related to a payment of a housing loan repayment."},
    {"HLTC", "Transaction is a payment for home health care services."},
    {"HLTI", "Transaction is related to a payment of health insurance."},
    {"HSPC", "Transaction is a payment for hospital care services."},
    {"HSTX", "Transaction is related to a payment of housing tax."},
    {"ICCP", "Transaction is reimbursement of credit card payment."},
    {"ICRF", "Transaction is a payment for intermediate care facility services."},
    {"IDCP", "Transaction is reimbursement of debit card payment."},
    {"IHRP", "Transaction is a payment of an instalment of a hire purchase agreement."},
    {"INPC", "Transaction is a payment of an insurance premium for a car."},
    {"INSM", "Transaction is related to a payment of an instalment."},
    {"INSU", "Transaction is the payment of an insurance premium."},
    {"INTC", "Transaction is an intra-company payment, ie, a payment between two companies belonging to the "
             "same group."},
    {"INTE", "Transaction is related to the payment of interest."},
    {"INTX", "Transaction is related to a payment of income tax."},
    {"INVS", "Transaction is for the payment of mutual funds, investment products and shares"},
    {"IVPT", "Transaction is the payment of an invoice."},
    {"LBRI", "Transaction is related to a payment of labour insurance."},
    {"LICF", "Transaction is the payment of a licence fee."},
    {"LIFI", "Transaction is related to a payment of life insurance."},
    {"LIMA", "Transaction is related to a liquidity management operation."},
    {"LOAN", "Transaction is related to transfer of loan to borrower."},
    {"LOAR", "Transaction is related to a repayment of a loan to a lender."},
    {"LTCF", "Transaction is a payment for long-term care facility services."},
    {"MDCS", "Transaction is related to a payment for medical care services."},
    {"MSVC", "Transaction is related to a payment for multiple service types."},
    {"MTUP", "Transaction is a top up of a mobile phone account."},
    {"NETT", "Transaction is related to a netting operation."},
    {"NITX", "Transaction is related to a payment of net income tax."},
    {"NOWS", "Transaction is related to a payment for a type of services not specified elsewhere."},
    {"NWCH", "Transaction is related to a payment of network charges."},
    {"NWCM", "Transaction is related to a payment of network communication."},
    {"OFEE", "Transaction is related to a payment of an opening fee."},
    {"OTHR", "Other payment purpose."},
    {"OTLC", "Transaction is related to a payment of other telecom related bill."},
    {"PADD", "Transaction is related to a pre-authorised debit origination."},
    {"PAYR", "Transaction is related to the payment of payroll."},
    {"PENO", "Transaction is a payment based on an enforcement order."},
    {"PENS", "Transaction is the payment of pension."},
    {"PHON", "Transaction is related to a payment of telephone bill."},
    {"POPE", "Transaction is related to a payment associated with a Point-of-Purchase Entry."},
    {"PPTI", "Transaction is related to a payment of property insurance."},
    {"PRCP", "Transaction is related to a payment of a price."},
    {"PRME", "Transaction is related to a precious metal operation."},
    {"PTSP", "Transaction is related to payment terms specifications."},
    {"PTXP", "Transaction is related to a payment of property tax."},
    {"RCKE", "Transaction is related to a payment associated with a Re-presented Check Entry."},
    {"RCPT", "Transaction is related to a payment of a receipt."},
    {"RDTX", "Transaction is related to a payment of road tax."},
    {"REBT", "Transaction is the payment of a rebate."},
    {"REFU", "Transaction is the payment of a refund."},
    {"RENT", "Transaction is the payment of rent."},
    {"RHBS", "Transaction is a payment for rehabilitation support."},
    {"RINP", "Transaction is related to a payment of a recurring instalment made at regular intervals."},
    {"RLWY", "Transaction is a payment for railway transport related business."},
    {"ROYA", "Transaction is the payment of royalties."},
    {"SALA", "Transaction is the payment of salaries."},
    {"SAVG", "Transaction is a transfer to a savings or retirement account."},
    {"SCVE", "Transaction is related to purchase and sale of services."},
    {"SECU", "Transaction is the payment of securities."},
    {"SEPI", "Transaction is the payment of a securities purchase."},
    {"SSBE", "Transaction is a social security benefit, ie payment made by a government to support "
             "individuals."},
    {"STDY", "Transaction is related to a payment of study or tuition costs."},
    {"SUBS", "Transaction is related to a payment of information or entertainment services either in printed "
             "or electronic form."},
    {"SUPP", "Transaction is related to a payment to a supplier."},
    {"TAXR", "Transaction is the refund of a tax payment or obligation."},
    {"TAXS", "Transaction is the payment of taxes."},
    {"TBIL", "Transaction is related to a payment of telecommunications related bill."},
    {"TCSC", "Transaction is related to a payment associated with charges levied by a town council."},
    {"TELI", "Transaction is related to a payment initiated via telephone."},
    {"TRAD", "Transaction is related to a trade services operation."},
    {"TREA", "Transaction is related to treasury operations."},
    {"TRFD", "Transaction is related to a payment of a trust fund."},
    {"TRPT", "Transaction is a top up of a pre-paid card or electronic road pricing for transportation."},
    {"UBIL", "Transaction is a payment to a common utility provider of gas, water and/or electricity."},
    {"VATX", "Transaction is the payment of value added tax."},
    {"VIEW", "Transaction is a payment for vision care services."},
    {"WEBI", "Transaction is related to a payment initiated via internet."},
    {"WHLD", "Transaction is related to a payment of withholding tax."},
    {"WTER", "Transaction is related to a payment of water bill."},
};

// Pairs of a further key and the form language that stands in for it: "ch" leads to "de", "lu" to
// "fr". Each second string is the language of a row in form_texts(), and no first string is, so
// one step through this table is enough and an alias cannot hide a real form. An entry whose
// second string has no row there would lead to no template. The languages "es" and "it" have no
// alias.
const LanguageAlias kAliases[] = {
    {"at", "de"}, {"ch", "de"}, {"li", "de"}, {"gb", "en"},
    {"ie", "en"}, {"lu", "fr"}, {"mc", "fr"}, {"be", "nl"},
};

// The parts of the mandate form that differ by language and scheme.
struct FormText {
    // Lower-case two-letter key, different in each row of form_texts(). build_form does not print
    // it; mandate_templates() copies it into both templates made from the row, and the second
    // strings of kAliases must match it. The members of this struct are filled by position, and
    // neighbours share a type, so two strings swapped in a row still compile and only show up in
    // the printed form.
    const char* language;
    // Title of the CORE form. build_form derives the underline from its length, so a new title
    // needs no second edit.
    const char* title_core;
    // Title of the B2B form. There is no fallback to the CORE title as there is for the
    // authorisation, so it must be set in each row: build_form makes a std::string of it, which is
    // undefined for a null pointer.
    const char* title_b2b;
    // Shared by both schemes, like the other members without a _core or _b2b ending; a change here
    // alters two templates at once.
    const char* creditor_heading;
    // Label and placeholder in one string, so that a language can word the label freely. Only the
    // words outside the braces may be translated: fill_template raises KeyError for a name it has
    // no value for, and ValueError for a lone brace.
    const char* creditor_id_line;
    // Printed directly below the creditor identifier, with {MANDATE_REF} under the same rule: the
    // name in braces stays the same in all languages.
    const char* mandate_ref_line;
    // One element is one line of the form. build_form does no wrapping, so the breaks chosen here
    // are the breaks in the template, and a longer sentence has to be divided by hand. The list
    // also serves the B2B form of a language whose own B2B list is empty.
    std::vector<const char*> authorisation_core;
    // Empty means that the B2B form uses the CORE wording, as for de, en, it and nl. Only es and
    // fr bring their own lines. Adding a single line here replaces the whole CORE paragraph in the
    // B2B form; the two lists are not joined.
    std::vector<const char*> authorisation_b2b;
    // The debtor's refund right within eight weeks, which belongs to the CORE form only; it must
    // not reach a B2B form, whose note says the opposite.
    std::vector<const char*> note_core;
    // States that there is no refund after the debit. Unlike the authorisation it has no fallback:
    // an empty list would give a B2B form without any note, because using the CORE note would
    // promise a refund the scheme does not grant.
    std::vector<const char*> note_b2b;
    // Introduces the line {DEBTOR_ULTIMATE_NAME} that build_form puts directly below it, hence the
    // wording that ends in a colon.
    const char* contract_line;
    // Heads the block with the debtor's name, address, IBAN and BIC; build_form sets a blank line
    // before and after it.
    const char* debtor_heading;
    // The last line of the form, below the row of underscores; the {SIGNATURE} placeholder stands
    // above that row.
    const char* signature_caption;
};

// The source of both schemes' forms, one row per language in the order de, en, es, fr, it, nl.
// mandate_templates() keeps this order within each scheme, so moving a row moves its templates
// too. A new language needs just one row here, from which a CORE and a B2B template follow; it
// must supply all members, with an empty list allowed only for the B2B authorisation.
const std::vector<FormText>& form_texts() {
    // Built on the first call; the language makes this initialisation happen once even when
    // several threads arrive together. The vector is on the heap and is not deleted, so no
    // destructor runs for it at exit and code that still runs during shutdown can read it.
    static const auto* texts = new std::vector<FormText>{
        {"de",
         "SEPA-Lastschriftmandat",
         "SEPA-Firmenlastschrift-Mandat",
         "Zahlungsempfänger:",
         "Gläubiger-ID: {CREDITOR_ID}",
         "Mandatsreferenz: {MANDATE_REF}",
         {"Ich/Wir ermächtige(n) den Zahlungsempfänger, Zahlungen von meinem/unserem",
          "Konto mittels Lastschrift einzuziehen. Zugleich weise(n) ich/wir mein/unser",
          "Kreditinstitut an, die von dem Zahlungsempfänger auf mein/unser Konto",
          "gezogenen Lastschriften einzulösen."},
         {},
         {"Hinweis: Ich/Wir kann/können innerhalb von acht Wochen, beginnend mit dem",
          "Belastungsdatum, die Erstattung des belasteten Betrages verlangen. Es",
          "gelten dabei die mit meinem/unserem Kreditinstitut vereinbarten Bedingungen."},
         {"Hinweis: Dieses Lastschriftmandat dient nur dem Einzug von Lastschriften,",
          "die auf Konten von Unternehmen gezogen sind. Ich/Wir bin/sind nicht",
          "berechtigt, nach der erfolgten Einlösung eine Erstattung des belasteten",
          "Betrags zu verlangen. Ich/Wir bin/sind berechtigt, mein/unser Kreditinstitut",
          "bis zum Fälligkeitstag anzuweisen, Lastschriften nicht einzulösen."},
         "Dieses Mandat gilt für die Vereinbarung bzw. den Vertrag mit:",
         "Kontoinhaber:",
         "Ort, Datum und Unterschrift des Kontoinhabers"},
        {"en",
         "SEPA Direct Debit Mandate",
         "SEPA Business-to-Business Direct Debit Mandate",
         "Creditor:",
         "Creditor identifier: {CREDITOR_ID}",
         "Mandate reference: {MANDATE_REF}",
         {"By signing this mandate form, I authorise the creditor to send instructions",
          "to my bank to debit my account and my bank to debit my account in accordance",
          "with the instructions from the creditor."},
         {},
         {"Note: As part of my rights, I am entitled to a refund from my bank under the",
          "terms and conditions of my agreement with my bank. A refund must be claimed",
          "within 8 weeks starting from the date on which my account was debited."},
         {"Note: This mandate is only intended for business-to-business transactions.",
          "I am not entitled to a refund from my bank after my account has been debited,",
          "but I am entitled to request my bank not to debit my account up until the",
          "day on which the payment is due."},
         "This mandate applies to the agreement or contract with:",
         "Debtor:",
         "Place, date and signature of the account holder"},
        {"es",
         "Orden de domiciliación de adeudo directo SEPA",
         "Orden de domiciliación de adeudo directo SEPA B2B",
         "Acreedor:",
         "Identificador del acreedor: {CREDITOR_ID}",
         "Referencia de la orden de domiciliación: {MANDATE_REF}",
         {"Mediante la firma de esta orden de domiciliación, el deudor autoriza a acreedor",
          "a enviar instrucciones a la entidad del deudor para adeudar su cuenta y a la",
          "entidad para efectuar los adeudos en su cuenta siguiendo las instrucciones de",
          "acreedor."},
         {"Mediante la firma de esta orden de domiciliación, el deudor autoriza a acreedor",
          "a enviar órdenes a la entidad del deudor para adeudar su cuenta y a la entidad",
          "para efectuar los adeudos en su cuenta siguiendo las instrucciones de acreedor."},
         {"Nota: Como parte de sus derechos, el deudor está legitimado al reembolso por su",
          "entidad  en los términos y condiciones del contrato suscrito con la misma. La",
          "solicitud de reembolso deberá efectuarse dentro de las ocho semanas que siguen",
          "a la fecha de adeudo en cuenta. "},
         {"Nota: Esta orden de domiciliación está prevista para operaciones exclusivamente",
          "entre empresas y/o autónomos. El deudor no tiene derecho a  que su entidad le",
          "reembolse una vez que se haya realizado el cargo en cuenta, pero puede solicitar",
          "a su entidad que no efectúe el adeudo en la cuenta hasta la fecha debida. Podrá",
          "obtener información detallada del procedimiento en su entidad financiera."},
         "Respecto al contrato con:",
         "Deudor:",
         "Localidad, fecha y firma del titular"},
        {"fr",
         "Mandat de prélèvement SEPA",
         "Mandat de prélèvement SEPA inter-entreprises",
         "Créancier:",
         "Identifiant du créancier: {CREDITOR_ID}",
         "Référence unique du mandat: {MANDATE_REF}",
         {"En signant ce formulaire de mandat, vous autorisez le créancier à envoyer des",
          "instructions à votre banque pour débiter votre compte, et votre banque à débiter",
          "votre compte conformément aux instructions du créancier."},
         {"En signant ce formulaire de mandat, vous autorisez le créancier à envoyer des",
          "instructions à votre banque pour débiter votre compte, et votre banque à",
          "débiter votre compte conformément aux instructions du créancier."},
         {"Note: Vous bénéficiez d'un droit à remboursement par votre banque selon les",
          "conditions décrites dans la convention que vous avez  passée avec elle. Toute",
          "demande de remboursement doit être présentée dans les 8 semaines suivant la",
          "date de débit de votre compte."},
         {"Note: Ce mandat est dédié aux prélèvements SEPA inter-entreprises. Vous n'êtes",
          "pas en droit de demander à votre banque le remboursement d'un prélèvement SEPA",
          "inter-entreprises une fois que le montant est débité de votre compte. Vous",
          "pouvez cependant demander à votre banque de ne pas débiter votre compte",
          "jusqu'au jour de l'échéance."},
         "Contrat concerné avec:",
         "Débiteur:",
         "Lieu, date et signature du titulaire du compte"},
        {"it",
         "Mandato per addebito diretto SEPA",
         "Mandato per addebito diretto SEPA tra imprese",
         "Creditore:",
         "Codice identificativo del creditore: {CREDITOR_ID}",
         "Riferimento del mandato: {MANDATE_REF}",
         {"La sottoscrizione del presente mandato comporta l'autorizzazione a creditore a",
          "richiedere alla banca del debitore l'addebito del suo conto e l'autorizzazione",
          "alla banca del debitore di procedere a tale addebito conformemente alle",
          "disposizioni impartite da creditore."},
         {},
         {"Nota: Il debitore ha diritto di ottenere il rimborso dalla propria Banca secondo",
          "gli accordi ed alle condizioni che regolano il rapporto con quest'ultima. Se del",
          "caso, il rimborso deve essere richiesto nel termine di 8 settimane a decorrere",
          "dalla data di addebito in conto. "},
         {"Nota: Il presente mandato è riservato esclusivamente ai rapporti tra imprese.",
          "Il debitore non ha diritto al rimborso dalla propria banca successivamente",
          "all'addebito sul suo conto, ma ha diritto di chiedere alla propria banca che",
          "il suo conto non venga addebitato fino alla data in cui il pagamento è dovuto."},
         "Riferimenti del contratto con:",
         "Debitore:",
         "Luogo, data e firma del correntista"},
        {"nl",
         "SEPA Incasso Machtiging",
         "SEPA Zakelijke (B2B) Incasso Machtiging",
         "Incassant:",
         "Incassant-ID: {CREDITOR_ID}",
         "Nummer machtiging: {MANDATE_REF}",
         {"Door ondertekening van dit machtigingsformulier, geeft u toestemming aan de",
          "incassant een opdracht te sturen aan uw bank om uw rekening te debiteren en",
          "aan uw bank uw rekening te debiteren conform de opdracht van de incassant."},
         {},
         {"N.B.: U heeft ondermeer het recht op terugboeking door uw bank conform de met",
          "uw bank overeengekomen voorwaarden. Een verzoek tot terugboeking moet ingediend",
          "worden binnen 8 weken vanaf de datum waarop uw rekening werd gedebiteerd. "},
         {"N.B.: Deze machtiging is uitsluitend bedoeld voor zakelijke incassotransacties",
          "tussen bedrijven. Na afschrijving heeft u geen recht om het bedrag terug te",
          "laten boeken,  maar u hebt tot en met de vervaldatum van de betaling wel het",
          "recht uw bank te vragen uw rekening niet te debiteren. Vraag uw bank naar de",
          "voorwaarden in dat geval."},
         "Met betrekking tot het contract met:",
         "Debiteur:",
         "Plaats, datum en handtekening rekeninghouder"},
    };
    // A reference to the one shared table, not a copy; it stays valid until the process ends,
    // which lets build_form work with references into its rows.
    return *texts;
}

// Number of code points in UTF-8 text, found by counting the bytes that start a character. It is
// used for the title underline, where size() would give too many signs: "Mandat de prélèvement
// SEPA" has 26 characters but 28 bytes, as é and è take two bytes each. Empty text gives 0. The
// input is not validated, and a combining mark would count as a character of its own.
size_t char_count(std::string_view utf8) {
    // Can at most reach the byte length of the text, so it cannot overflow.
    size_t n = 0;
    // Continuation bytes have the form 10xxxxxx, so masking the top two bits gives 0x80 for them
    // and for no other byte. For é, the bytes C3 A9, the mask gives C0 and then 80: the first is
    // counted, the second is skipped. An ASCII byte gives 00 or 40 and is counted.
    for (unsigned char c : utf8)
        if ((c & 0xC0) != 0x80) ++n;
    // For pure ASCII this equals the byte length: the German CORE title gives 22 and so an
    // underline of 22 signs.
    return n;
}

// Puts together one language's form for one scheme, with the placeholders still in braces; values
// are not filled in here. The layout is the same for all languages: 14 opening lines, the
// authorisation, a blank line, the note and 19 closing lines. German CORE has 14 + 4 + 1 + 3 + 19
// = 41 lines, German B2B with its five-line note 43. The form names sixteen different
// placeholders, and a new one also needs a value in form_values or filling the template fails with
// KeyError.
std::string build_form(const FormText& f, bool b2b) {
    // Owns copies of all lines, since the fixed texts, the two repeated-character lines and the
    // strings of the row have different types and are joined only at the end.
    std::vector<std::string> lines;
    // Made a std::string here because it is used twice, as a line of its own and as the measure
    // for the underline.
    const std::string title = b2b ? f.title_b2b : f.title_core;
    // Both conditions are needed: the scheme must be B2B and the row must have its own wording.
    // French B2B takes its own three lines, while German B2B finds an empty list and takes the
    // four CORE lines. Both branches are members of the same row, so the result is bound by
    // reference without copying a vector.
    const auto& authorisation =
        (b2b && !f.authorisation_b2b.empty()) ? f.authorisation_b2b : f.authorisation_core;
    // Chosen by scheme alone, with no test for an empty list, since the two notes contradict each
    // other on the refund.
    const auto& note = b2b ? f.note_b2b : f.note_core;
    // The first line is empty, so in the raw template the title is the second line; form_pdf
    // strips the text first, which makes the title the first line it sees and takes as the
    // document title. The underline is made with parentheses, the constructor for a count and a
    // character. Country, postcode and city share one line with fixed punctuation, so the dash
    // remains when a value is empty.
    lines.insert(lines.end(), {"", title, std::string(char_count(title), '='), "", f.creditor_heading, "",
                               "{CREDITOR_NAME}", "{CREDITOR_STREET}",
                               "{CREDITOR_COUNTRY} - {CREDITOR_POSTCODE} {CREDITOR_CITY}", "",
                               f.creditor_id_line, f.mandate_ref_line, "", ""});
    // Appends the lines as they stand, converting each C string to a std::string; placeholders
    // would be allowed here too, and a literal brace would have to be doubled.
    lines.insert(lines.end(), authorisation.begin(), authorisation.end());
    // Keeps authorisation and note apart as two paragraphs; the lists themselves carry no blank
    // lines at their ends.
    lines.emplace_back("");
    // Varies between three and five lines depending on language and scheme, so what follows has no
    // fixed line number; code that looks for a place in the form cannot count lines from the top.
    lines.insert(lines.end(), note.begin(), note.end());
    // The closing part in the same order for all languages: contract, debtor, account, signature.
    // The labels IBAN and BIC are written here because they are not translated. The parentheses in
    // the row of 57 underscores matter: with braces the compiler would take a list of characters
    // and make a string of two. The blank lines before {SIGNATURE} leave room above it.
    lines.insert(lines.end(), {"", "", f.contract_line, "{DEBTOR_ULTIMATE_NAME}", "", f.debtor_heading, "",
                               "{DEBTOR_NAME}", "{DEBTOR_STREET}",
                               "{DEBTOR_COUNTRY} - {DEBTOR_POSTCODE} {DEBTOR_CITY}", "",
                               "IBAN: {DEBTOR_IBAN}", "BIC: {DEBTOR_BIC}", "", "", "", "{SIGNATURE}",
                               std::string(57, '_'), f.signature_caption});
    // Joined in a separate step so that the order of the form can be read from the inserts above
    // without line ends in between.
    std::string text;
    // By reference, so no line is copied before it is appended.
    for (const auto& line : lines) {
        // No width check and no trimming: spaces at the end of a text line, as in some of the es,
        // it and nl notes, reach the template.
        text += line;
        // Added after the last line as well, so the text ends in a line feed and a blank entry
        // becomes an empty line.
        text += '\n';
    }
    // Returned by value; the caller owns the text, and nothing in it refers back to the row it
    // came from.
    return text;
}

}  // namespace

// A view of the constant array, without copying or allocating. The array has static storage, so
// the span may be kept as long as the program runs. The size comes from the array itself, so a new
// row needs no change here.
std::span<const CodeText> return_codes() { return kReturnCodes; }
// The same kind of view for the category purposes. Its element type is that of the other two code
// tables, so the compiler does not notice when a caller takes the wrong one.
std::span<const CodeText> category_purpose_codes() { return kCategoryPurposeCodes; }
// As above, in the table's sorted order; the accessor searches nothing and reports no unknown
// code, which is left to the caller.
std::span<const CodeText> external_purpose_codes() { return kExternalPurposeCodes; }
// Gives the pairs as they are; resolving a key is up to the caller. A form language such as "de"
// is not listed as a first string, so a missing entry does not mean that the language has no form.
std::span<const LanguageAlias> language_aliases() { return kAliases; }

// All forms, ready to be filled: two schemes times six languages make twelve entries. The CORE
// forms come first at 0 to 5, the B2B forms at 6 to 11, each group in the order of form_texts();
// French B2B is thus at 6 + 3 = 9. The texts are built on the first call, and later calls return
// the same vector.
const std::vector<MandateTemplate>& mandate_templates() {
    // The lambda runs once, under the guard the language gives a local static, so a second thread
    // waits for the finished vector and cannot see a partly filled one. If it throws, the variable
    // stays uninitialised and the next call tries again. Nothing called in it may come back to
    // mandate_templates(), as entering the initialisation again is undefined.
    static const auto* templates = [] {
        // Held by pointer for the same reason as the table in form_texts(): no destructor runs at
        // exit, so references handed out earlier stay usable.
        auto* out = new std::vector<MandateTemplate>();
        // The scheme is the outer loop, which keeps each scheme's forms together; false comes
        // first and gives CORE. Swapping the loops would produce the same twelve texts at other
        // positions.
        for (bool b2b : {false, true})
            for (const auto& f : form_texts())
                out->push_back(MandateTemplate{b2b ? "B2B" : "CORE", f.language, build_form(f, b2b)});
        // From here on the vector is reached only through a pointer to const, so its entries no
        // longer change and threads can read it without a lock.
        return out;
    }();
    // A reference to the shared vector; callers that want to alter a template have to copy it
    // first.
    return *templates;
}

}  // namespace zelvo::sepa
