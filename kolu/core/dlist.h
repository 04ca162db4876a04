// Circular doubly linked list with a sentinel head. A record embeds a
// dlist node and is found from it with dlist_entry.
#pragma once

#include <cstddef>

struct dlist {
    dlist* next;
    dlist* prev;
};

inline void dlist_init(dlist* head)
{
    head->next = head;
    head->prev = head;
}

inline bool dlist_empty(const dlist* head)
{
    return head->next == head;
}

inline void dlist_insert_between(dlist* node, dlist* prev, dlist* next)
{
    node->prev = prev;
    node->next = next;
    prev->next = node;
    next->prev = node;
}

inline void dlist_add_tail(dlist* head, dlist* node)
{
    dlist_insert_between(node, head->prev, head);
}

inline void dlist_add_head(dlist* head, dlist* node)
{
    dlist_insert_between(node, head, head->next);
}

// Unlinks node and leaves it pointing at itself, so a second removal is
// harmless.
inline void dlist_remove(dlist* node)
{
    node->prev->next = node->next;
    node->next->prev = node->prev;
    node->next = node;
    node->prev = node;
}

// First node, or nullptr when empty.
inline dlist* dlist_first(const dlist* head)
{
    return dlist_empty(head) ? nullptr : head->next;
}

#define dlist_entry(node, type, member)                                                                      \
    reinterpret_cast<type*>(reinterpret_cast<char*>(node) - offsetof(type, member))

#define dlist_for_each_safe(pos, tmp, head)                                                                  \
    for (dlist* pos = (head)->next, *tmp = pos->next; pos != (head); pos = tmp, tmp = pos->next)
