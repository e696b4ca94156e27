/*
 * Keeps one table that maps transport types to names, descriptions, default ports and flags, and
 * searches it in both directions. Lookups by type go through findRow and fall back to a default
 * for an unknown type, while lookups by name scan the rows in order. Types registered at run time
 * fill the last two rows and stay there, as no function here empties a row.
 */
#include <pjsip/sip_types.h>

#include <pj/errno.h>

#include <strings.h>

#include <mutex>
#include <string>

namespace {

// A null name marks a free row, and the searches test for it before they look at the other fields.
struct TypeRow {
    int type;
    int default_port;
    const char *name;
    const char *description;
    unsigned flags;
};

constexpr int kRows = 16;
// Rows in table order: name lookups return the first match. Two rows are free
// for types registered at run time.
TypeRow gTypes[kRows] = {
    {PJSIP_TRANSPORT_UNSPECIFIED, 0, "Unspecified", "Unspecified", 0},
    {PJSIP_TRANSPORT_UDP, 5060, "UDP", "UDP transport", PJSIP_TRANSPORT_DATAGRAM},
    {PJSIP_TRANSPORT_TCP, 5060, "TCP", "TCP transport", PJSIP_TRANSPORT_RELIABLE},
    {PJSIP_TRANSPORT_TLS, 5061, "TLS", "TLS transport", PJSIP_TRANSPORT_RELIABLE | PJSIP_TRANSPORT_SECURE},
    {PJSIP_TRANSPORT_SCTP, 5060, "SCTP", "SCTP transport", PJSIP_TRANSPORT_RELIABLE},
    {PJSIP_TRANSPORT_LOOP, 15060, "LOOP", "Loopback transport", PJSIP_TRANSPORT_RELIABLE},
    {PJSIP_TRANSPORT_LOOP_DGRAM, 15060, "LOOP-DGRAM", "Loopback datagram transport", PJSIP_TRANSPORT_DATAGRAM},
    {PJSIP_TRANSPORT_UDP6, 5060, "UDP", "UDP IPv6 transport", PJSIP_TRANSPORT_DATAGRAM},
    {PJSIP_TRANSPORT_TLSVIA, 443, "TLSVIA", "TLS transport via proxy", PJSIP_TRANSPORT_RELIABLE | PJSIP_TRANSPORT_SECURE},
    {PJSIP_TRANSPORT_TCPVIA, 5060, "TCPVIA", "TCP transport via proxy", PJSIP_TRANSPORT_RELIABLE},
    {PJSIP_TRANSPORT_MULTIPORT, 5061, "MULTIPORT", "Multiport transport", PJSIP_TRANSPORT_RELIABLE | PJSIP_TRANSPORT_SECURE},
    {PJSIP_TRANSPORT_TCP6, 5060, "TCP", "TCP IPv6 transport", PJSIP_TRANSPORT_RELIABLE},
    {PJSIP_TRANSPORT_TLS6, 5061, "TLS", "TLS IPv6 transport", PJSIP_TRANSPORT_RELIABLE | PJSIP_TRANSPORT_SECURE},
    {PJSIP_TRANSPORT_MULTIPORT6, 5061, "MULTIPORT", "Multiport ipv6 transport",
     PJSIP_TRANSPORT_RELIABLE | PJSIP_TRANSPORT_SECURE},
    {-1, 0, nullptr, nullptr, 0},
    {-1, 0, nullptr, nullptr, 0},
};
std::mutex gRegisterLock;  // guards the free rows while a type is registered
// Owns the names of registered types. Their rows point into these strings, so an entry must not
// change once its row is in use.
std::string gRegisteredNames[2];

const TypeRow *findRow(int type) {
    for (const TypeRow &r : gTypes)
        if (r.name && r.type == type) return &r;
    return nullptr;
}

}  // namespace

// Case is ignored. UDP, TCP, TLS and MULTIPORT each stand in two rows and the earlier one wins, so
// "tls" gives PJSIP_TRANSPORT_TLS and not the IPv6 type. The lengths are compared first because a
// string_view need not end in a null character.
pjsip_transport_type_e pjsip_transport_get_type_from_name(std::string_view name) {
    for (const TypeRow &r : gTypes)
        if (r.name && name.size() == std::strlen(r.name) && strncasecmp(name.data(), r.name, name.size()) == 0)
            return static_cast<pjsip_transport_type_e>(r.type);
    return PJSIP_TRANSPORT_UNSPECIFIED;
}

const char *pjsip_transport_get_type_name(pjsip_transport_type_e type) {
    const TypeRow *r = findRow(type);
    return r ? r->name : "Unspecified";
}

const char *pjsip_transport_get_type_desc(pjsip_transport_type_e type) {
    const TypeRow *r = findRow(type);
    return r ? r->description : "Unspecified";
}

unsigned pjsip_transport_get_flag_from_type(pjsip_transport_type_e type) {
    const TypeRow *r = findRow(type);
    return r ? r->flags : 0;
}

// A type without a row gets 5060, the usual SIP port. PJSIP_TRANSPORT_UNSPECIFIED has a row of its
// own and gives 0.
int pjsip_transport_get_default_port_for_type(pjsip_transport_type_e type) {
    const TypeRow *r = findRow(type);
    return r ? r->default_port : 5060;
}

// The name must be new, whatever its case, or the result is PJ_EEXISTS. Once both free rows are
// taken the result is PJ_ETOOMANY. A null type is allowed when the caller does not need the
// number.
pj_status_t pjsip_transport_register_type(unsigned flags, const char *name, int default_port, int *type) {
    if (!name || !*name) return PJ_EINVAL;
    std::lock_guard guard(gRegisterLock);
    if (pjsip_transport_get_type_from_name(name) != PJSIP_TRANSPORT_UNSPECIFIED) return PJ_EEXISTS;
    // The new number is one above the highest in use below PJSIP_TRANSPORT_IPV6. If that highest
    // were 10, the new type would be 11.
    int nextType = 0;
    for (const TypeRow &r : gTypes)
        if (r.name && r.type < PJSIP_TRANSPORT_IPV6 && r.type >= nextType) nextType = r.type + 1;
    // With 16 rows the free ones are 14 and 15, which pair with entries 0 and 1 of
    // gRegisteredNames.
    for (int i = kRows - 2; i < kRows; ++i) {
        int freeIndex = i - (kRows - 2);
        if (gTypes[i].name) continue;
        // The name is stored first because the row takes its pointer from the stored copy, which
        // outlives the caller's string.
        gRegisteredNames[freeIndex] = name;
        gTypes[i] = TypeRow{nextType, default_port, gRegisteredNames[freeIndex].c_str(),
                            gRegisteredNames[freeIndex].c_str(), flags};
        if (type) *type = nextType;
        return PJ_SUCCESS;
    }
    return PJ_ETOOMANY;
}
