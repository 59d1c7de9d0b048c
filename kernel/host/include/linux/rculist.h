/*
 * Changes a linked list while readers walk it forward through next. Nothing here locks, so the
 * caller must keep writers apart.
 */
#pragma once
// List operations for readers under rcu_read_lock.
#include "linux/list.h"
#include "linux/atomic.h"
static inline void list_add_rcu(struct list_head *n, struct list_head *head) {
  n->next = head->next;
  n->prev = head;
  __atomic_store_n(&head->next->prev, n, __ATOMIC_RELEASE);
  // Stored last, so a reader that reaches n finds its next already set.
  __atomic_store_n(&head->next, n, __ATOMIC_RELEASE);
}
static inline void list_add_tail_rcu(struct list_head *n, struct list_head *head) {
  n->next = head;
  n->prev = head->prev;
  __atomic_store_n(&head->prev->next, n, __ATOMIC_RELEASE);
  head->prev = n;
}
// entry->next stays intact so a reader standing on entry can move on; entry must therefore outlive
// such readers before it is freed or reused.
static inline void list_del_rcu(struct list_head *entry) {
  entry->next->prev = entry->prev;
  __atomic_store_n(&entry->prev->next, entry->next, __ATOMIC_RELEASE);
  entry->prev = nullptr;
}
#define list_for_each_entry_rcu(pos, head, member)                                                   \
  for (pos = list_entry(__atomic_load_n(&(head)->next, __ATOMIC_ACQUIRE), __typeof__(*pos), member); \
       &pos->member != (head);                                                                       \
       pos = list_entry(__atomic_load_n(&pos->member.next, __ATOMIC_ACQUIRE), __typeof__(*pos), member))
