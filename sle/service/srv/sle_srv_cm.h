/* The connection list's lock and its locked accessors, for the service
 * layer's own modules (not exported).
 *
 * One lock guards the connection list and the table list of the connection
 * service: the service task creates and deletes records and walks the
 * tables, the scheduler thread writes the pair state and the link QoS state,
 * and application threads read records and register tables. Every walk,
 * look-up, creation, deletion, read and write of either list takes it. It is
 * never held while calling the user API or anything below it, while posting,
 * while calling an application slot or while logging: collect, release, then
 * act.
 *
 * Off the service task, read and write records only through these functions;
 * each finds and reads or writes in one locked step. A record that is gone
 * gives false and nothing is written. */
#ifndef SLE_SRV_CM_H
#define SLE_SRV_CM_H

#include <stdbool.h>
#include <stdint.h>

#include "sle_connection_list.h"

#ifdef __cplusplus
#include <mutex>

namespace sle_cm {

// Made once per process and never destroyed: application threads may still
// look records up while the process exits.
std::mutex &list_lock();

}  // namespace sle_cm

extern "C" {
#endif

/* A copy of the first record with this conn_id, or with this type and
 * address; false (and *out untouched) when there is none. */
bool sle_conn_node_copy_by_conn_id(uint16_t conn_id, sle_conn_node_t *out);
bool sle_conn_node_copy_by_addr(const sle_addr_t *addr, sle_conn_node_t *out);

/* The link QoS state of the record of conn_id (0 normal, 1 busy, 2 full). */
bool sle_conn_qos_state_get(uint16_t conn_id, uint8_t *state);
bool sle_conn_qos_state_set(uint16_t conn_id, uint8_t state);
/* True when any record's link QoS state is state. */
bool sle_conn_any_qos_state(uint8_t state);

/* The pair state (1 not paired, 2 pairing, 3 paired) of the record of a type
 * and address, or of a conn_id. */
bool sle_conn_pair_state_get_by_addr(const sle_addr_t *addr, uint8_t *state);
bool sle_conn_pair_state_get_by_conn_id(uint16_t conn_id, uint8_t *state);
bool sle_conn_pair_state_set_by_addr(const sle_addr_t *addr, uint8_t state);
bool sle_conn_pair_state_set_by_conn_id(uint16_t conn_id, uint8_t state);

/* The conn_id of six address bytes: get_conn_id_by_addr_only
 * (sle_connection_list.h), which takes the lock itself. */

#ifdef __cplusplus
}
#endif

#endif
