// A list whose iteration survives deletion of any entry (the current one, the
// next one, or all of them) from inside the callback, also when iterations nest.
#pragma once

#include <libvane/list.h>

struct safe_list_iterator;

struct safe_list {
	struct list_head list;
	struct safe_list_iterator *i; // iterations that will visit this entry next
};

struct safe_list_iterator {
	struct safe_list_iterator *next_i;
	struct safe_list *next;
};

#define SAFE_LIST_INIT(name)                       \
	{                                          \
		LIST_HEAD_INIT(name.list), nullptr \
	}
#define SAFE_LIST(name) struct safe_list name = SAFE_LIST_INIT(name)

static inline void INIT_SAFE_LIST(struct safe_list *head)
{
	INIT_LIST_HEAD(&head->list);
	head->i = nullptr;
}

static inline bool safe_list_empty(const struct safe_list *head)
{
	return list_empty(&head->list);
}

void safe_list_add(struct safe_list *entry, struct safe_list *head);       // at the end
void safe_list_add_first(struct safe_list *entry, struct safe_list *head); // at the front
void safe_list_del(struct safe_list *entry);

// Calls cb(ctx, entry) for each entry in order; stops early when cb returns
// non-zero and returns that value, else 0. Entries added during the walk after
// the current position are visited too.
int safe_list_for_each(struct safe_list *head, int (*cb)(void *ctx, struct safe_list *entry), void *ctx);
