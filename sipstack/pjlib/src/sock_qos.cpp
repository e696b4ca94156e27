/*
 * Maps traffic types to a DSCP value and a Linux socket priority and applies them to a socket. The
 * apply function uses explicit parameters if they carry flags, otherwise the values for the type,
 * and then passes them to the setter. Flags decide which options are touched, so best effort
 * changes nothing.
 */
#include <pj/errno.h>
#include <pj/log.h>
#include <pj/sock_qos.h>

#include <netinet/in.h>
#include <sys/socket.h>

namespace {
// DSCP values of the traffic types (RFC 4594 classes) and Linux socket priorities that an
// unprivileged process may set (0-6).
struct QosOfType {
    pj_uint8_t dscp;
    pj_uint8_t so_prio;
};
// Indexed directly by pj_qos_type, so the rows must keep the order of that enumeration.
constexpr QosOfType kQosOfType[] = {
    {0x00, 0},  // best effort: unused, nothing is set
    {0x08, 1},  // background: CS1
    {0x22, 5},  // video: AF41
    {0x2E, 6},  // voice: EF
    {0x18, 4},  // control: CS3
    {0x28, 4},  // signalling: CS5
};
constexpr pj_uint8_t kMaxDscp = 63;
}  // namespace

pj_status_t pj_sock_get_qos_by_type(pj_qos_type type, pj_qos_params *params) {
    if (!params || type < PJ_QOS_TYPE_BEST_EFFORT || type > PJ_QOS_TYPE_SIGNALLING) return PJ_EINVAL;
    *params = pj_qos_params{};
    if (type == PJ_QOS_TYPE_BEST_EFFORT) return PJ_SUCCESS;
    params->flags = PJ_QOS_PARAM_HAS_DSCP | PJ_QOS_PARAM_HAS_SO_PRIO;
    params->dscp_val = kQosOfType[type].dscp;
    params->so_prio = kQosOfType[type].so_prio;
    return PJ_SUCCESS;
}

pj_status_t pj_sock_set_qos_params(int fd, const pj_qos_params *params) {
    if (!params || fd < 0) return PJ_EINVAL;
    pj_status_t first = PJ_SUCCESS;
    if (params->flags & PJ_QOS_PARAM_HAS_DSCP) {
        // Refused before any option is set, so the priority is not changed either.
        if (params->dscp_val > kMaxDscp) return PJ_EINVAL;
        pj_sockaddr local{};
        socklen_t len = sizeof(local);
        // The option depends on the socket's family; if that cannot be read, the IPv4 one is used.
        const bool v6 = ::getsockname(fd, &local.addr, &len) == 0 && local.addr.sa_family == AF_INET6;
        // DSCP fills the upper six bits of the byte, above two ECN bits: voice, 0x2E, becomes
        // 0xB8.
        const int tos = params->dscp_val << 2;
        const int rc = v6 ? ::setsockopt(fd, IPPROTO_IPV6, IPV6_TCLASS, &tos, sizeof(tos))
                          : ::setsockopt(fd, IPPROTO_IP, IP_TOS, &tos, sizeof(tos));
        if (rc != 0) first = pj_get_netos_error();
    }
    if (params->flags & PJ_QOS_PARAM_HAS_SO_PRIO) {
        const int prio = params->so_prio;
        // The priority is still tried after a DSCP failure, but the earlier error is the one
        // returned.
        if (::setsockopt(fd, SOL_SOCKET, SO_PRIORITY, &prio, sizeof(prio)) != 0 && first == PJ_SUCCESS)
            first = pj_get_netos_error();
    }
    return first;
}

pj_status_t pj_sock_apply_qos2(int fd, pj_qos_type type, const pj_qos_params *params, int log_level,
                               const char *log_sender, const char *sock_name) {
    pj_qos_params use;
    pj_status_t status = PJ_SUCCESS;
    if (params && params->flags) {
        use = *params;
    } else {
        status = pj_sock_get_qos_by_type(type, &use);
    }
    // The status is tested first because use is not filled in when the type is rejected.
    if (status == PJ_SUCCESS && use.flags) status = pj_sock_set_qos_params(fd, &use);
    // A null log_sender silences the message; the status is returned either way.
    if (status != PJ_SUCCESS && log_sender) {
        PJ_LOG(log_level, (log_sender, "Error setting QoS of %s: %s", sock_name ? sock_name : "socket",
                           pj::errorText(status).c_str()));
    }
    return status;
}
