// zelvo.ebics module body: EbicsClientCompat, the factory for programs
// written against the earlier flat client interface. It opens the key ring,
// makes the bank and the user (creating the user's keys when the key ring
// has none) and returns an EbicsClient that also carries the earlier
// interface's method and attribute names. It keeps nothing of its own.
#include "messages.hpp"

namespace zelvo::bind::ebics {

namespace {

constexpr const char* compat_doc =
    "Factory function that returns an instance of :class:`EbicsClient`\n"
    "which is compatible with the EbicsClient of Quorvane version 2.\n"
    "It is kept for compatibility reasons only (deprecated) and must\n"
    "not be used for new development.\n\n"
    ":param keys: The path to a key file or a dictionary of keys. If\n"
    "    the key file does not exist or the dictionary is empty, new\n"
    "    keys with a bit length of 2048 are created.\n"
    ":param passphrase: The passphrase by which all keys are\n"
    "    encrypted/decrypted.\n"
    ":param url: The URL of the EBICS server.\n"
    ":param hostid: The HostID of the bank.\n"
    ":param partnerid: The assigned PartnerID (Kunden-ID).\n"
    ":param userid: The assigned UserID (Teilnehmer-ID).\n"
    ":param systemid: The assigned SystemID (usually not used).\n"
    ":param keyversion: The key version of the electronic signature.\n"
    "    Supported versions are *A005* (based on RSASSA-PKCS1-v1_5)\n"
    "    and *A006* (based on RSASSA-PSS).\n"
    ":param version: The EBICS protocol version (H004). Only version\n"
    "    2.5 (H004) is supported.\n"
    ":returns: An :class:`EbicsClient` instance.";

}  // namespace

void init_compat(Module& m) {
    // The module's classes are looked up when the factory runs.
    py::object mod = m.mod();
    m.def("EbicsClientCompat",
          "keys: str|dict, passphrase: str, url: str, hostid: str, partnerid: str, userid: str, "
          "systemid: str = None, keyversion: 'A005'|'A006' = 'A006', version: 'H004' = 'H004'",
          compat_doc, [mod](Args& a) -> py::object {
              py::object keyring = mod.attr("EbicsKeyRing")(a[0], a[1]);
              py::object bank = mod.attr("EbicsBank")(keyring, a[3], a[2]);
              py::object user = mod.attr("EbicsUser")(keyring, a[4], a[5], a[6]);
              if (!truth(user.attr("_keys"))) user.attr("create_keys")(a[7]);
              py::object client = mod.attr("EbicsClient")(bank, user, a[8]);
              py::setattr(client, "save_keys", keyring.attr("save"));
              py::setattr(client, "activate_bank_keys", bank.attr("activate_keys"));
              py::setattr(client, "change_passphrase", keyring.attr("change_passphrase"));
              py::setattr(client, "create_ini_letter", user.attr("create_ini_letter"));
              py::setattr(client, "keyfile", keyring.attr("keyfile"));
              py::setattr(client, "hostid", bank.attr("hostid"));
              py::setattr(client, "url", bank.attr("url"));
              py::setattr(client, "partnerid", user.attr("partnerid"));
              py::setattr(client, "userid", user.attr("userid"));
              py::setattr(client, "systemid", user.attr("systemid"));
              return client;
          });
}

}  // namespace zelvo::bind::ebics
