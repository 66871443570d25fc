// A private index beside the global store: the store's tail node, each
// record's node, predecessor and last message, the record that holds each
// task id, and each record's first message of each pid.  The exported
// lists stay the truth.  Every answer is checked against them before use
// (the head, its first node, the tail's end, the record's first and last
// message, the pid in the remembered slot); when a check fails, or the
// index could not allocate, the caller walks the lists as before and the
// index is rebuilt by a later store operation (the record queries never
// rebuild: they allocate nothing).  Only the store behind the global
// `database` is indexed; any other head is always walked.
#pragma once

#include <cstdint>

#include "mortix.h"

namespace mortix::index {

// Each lookup returns true when the index answered.

bool last_pos(const mortix_db_t *head, mortix_db_node_t **last);
// node is null when no record holds pid.
bool find_pid(const mortix_db_t *head, int32_t pid, mortix_db_node_t **prev,
              mortix_db_node_t **node);
bool find_entry(const mortix_db_t *head, const mortix_entry_t *entry, mortix_db_node_t **prev,
                mortix_db_node_t **node);
// The record's last message node.
bool last_payload(const mortix_entry_t *entry, mortix_payload_t **last);
// The first message node of the record with this pid; null for none.
bool find_msg(const mortix_entry_t *entry, int32_t pid, const mortix_payload_t **found);

// Changes made by the store, reported right after they were made.
void node_linked(const mortix_db_node_t *pos, mortix_db_node_t *node);
void payload_appended(mortix_entry_t *entry, mortix_payload_t *payload);
// Before the node's messages and record are freed.
void node_unlinking(const mortix_db_node_t *prev, const mortix_db_node_t *node);

} // namespace mortix::index
