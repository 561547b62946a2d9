// Each running iteration registers itself on the entry it will visit next; an
// entry being deleted hands its iterations on to its successor.
#include <libvane/safe_list.h>

namespace {

void attach(safe_list_iterator *it, safe_list *next)
{
	it->next = next;
	it->next_i = next->i;
	next->i = it;
}

void detach(safe_list_iterator *it)
{
	safe_list_iterator **p = &it->next->i;
	while (*p && *p != it)
		p = &(*p)->next_i;
	if (*p)
		*p = it->next_i;
	it->next_i = nullptr;
}

safe_list *entry_of(list_head *l)
{
	return container_of(l, safe_list, list);
}

} // namespace

// entry must not be on a list, as clearing i would lose the iterations waiting on it.
void safe_list_add(safe_list *entry, safe_list *head)
{
	entry->i = nullptr;
	list_add_tail(&entry->list, &head->list);
}

void safe_list_add_first(safe_list *entry, safe_list *head)
{
	entry->i = nullptr;
	list_add(&entry->list, &head->list);
}

void safe_list_del(safe_list *entry)
{
	safe_list *next = entry_of(entry->list.next);
	// Deleting the last entry passes its iterations to the head, which ends them.
	while (safe_list_iterator *it = entry->i) {
		entry->i = it->next_i;
		attach(it, next);
	}
	list_del(&entry->list);
}

int safe_list_for_each(safe_list *head, int (*cb)(void *ctx, safe_list *entry), void *ctx)
{
	safe_list_iterator it{};
	int ret = 0;
	attach(&it, entry_of(head->list.next));
	while (it.next != head) {
		safe_list *cur = it.next;
		// Moving on before the call lets cb delete or free cur. An entry appended while cb handles
		// the last one is not visited.
		detach(&it);
		attach(&it, entry_of(cur->list.next));
		ret = cb(ctx, cur);
		if (ret)
			break;
	}
	// The iterator lives in this stack frame, so it must be unlinked after an early stop as well.
	detach(&it);
	return ret;
}
