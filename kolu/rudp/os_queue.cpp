/*
 * Intrusive FIFO that links the callers' own nodes, allocating nothing and taking no lock.
 */
#include "kolu/rudp/os.h"

void os_queue_init(OS_QUEUE* q)
{
    q->head = nullptr;
    q->tail = nullptr;
    q->count = 0;
}

void os_queue_put(OS_QUEUE* q, OS_QUEUE_NODE* node)
{
    node->next = nullptr;
    if (q->tail)
        q->tail->next = node;
    else
        q->head = node;
    q->tail = node;
    q->count++;
}

OS_QUEUE_NODE* os_queue_get(OS_QUEUE* q)
{
    OS_QUEUE_NODE* node = q->head;
    if (!node)
        return nullptr;
    q->head = node->next;
    // Without this, the next put would append to a node already handed out.
    if (!q->head)
        q->tail = nullptr;
    node->next = nullptr;
    q->count--;
    return node;
}
