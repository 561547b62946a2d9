/*
 * Checks the AVL tree, the versioned tree and the safe list by driving each through inserts,
 * deletes and walks and comparing the result with an expected order. The AVL test runs random
 * steps next to a std::multimap, while the versioned tree tests record callbacks in vlog and keep
 * their entries in pool. Both of those are shared between tests, so each test clears vlog first
 * and must leave pool empty. The safe list test runs a table of callbacks that delete items during
 * a walk.
 */
#include <gtest/gtest.h>
#include <libvane/avl.h>
#include <libvane/safe_list.h>
#include <libvane/vtree.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

struct item {
	int k;
	int id;
	avl_node node;
};

// Comparing instead of subtracting avoids signed overflow for keys far apart.
int int_cmp(const void *a, const void *b, void *)
{
	int x = *static_cast<const int *>(a), y = *static_cast<const int *>(b);
	return (x > y) - (x < y);
}

// Heights, balance, parent links and order of the whole tree.
int check_subtree(const avl_tree *t, const avl_node *n, const avl_node *parent)
{
	// An empty subtree has height 0, so a leaf must carry height 1.
	if (!n)
		return 0;
	EXPECT_EQ(n->parent, parent);
	int l = check_subtree(t, n->left, n), r = check_subtree(t, n->right, n);
	EXPECT_LE(std::abs(l - r), 1);
	EXPECT_EQ(n->height, std::max(l, r) + 1);
	// Equality is allowed on both sides because rotations can leave equal keys to the left or the
	// right of a node.
	if (n->left) {
		EXPECT_LE(t->comp(n->left->key, n->key, nullptr), 0);
	}
	if (n->right) {
		EXPECT_GE(t->comp(n->right->key, n->key, nullptr), 0);
	}
	return std::max(l, r) + 1;
}

} // namespace

TEST(vane_avl, random_inserts_and_deletes_match_a_multimap)
{
	std::mt19937 rng(1234);
	avl_tree t;
	avl_init(&t, int_cmp, true, nullptr);
	std::vector<std::unique_ptr<item>> live;
	std::multimap<int, int> model;
	int next_id = 0;
	for (int step = 0; step < 3000; step++) {
		// About two steps in three insert, so the tree grows while deletions still hit it
		// regularly.
		if (live.empty() || rng() % 3 != 0) {
			auto it = std::make_unique<item>();
			it->k = int(rng() % 200);
			it->id = next_id++;
			// The key points into the item itself. Each item has its own heap allocation, so key
			// and node stay put when the vector grows or shifts.
			it->node.key = &it->k;
			ASSERT_EQ(avl_insert(&t, &it->node), 0);
			// The multimap appends to the end of the equal range, which supplies the insertion
			// order compared below.
			model.emplace(it->k, it->id);
			live.push_back(std::move(it));
		} else {
			size_t idx = rng() % live.size();
			avl_delete(&t, &live[idx]->node);
			// Several items may share a key, so the id picks the one model entry that matches the
			// deleted node.
			auto range = model.equal_range(live[idx]->k);
			for (auto m = range.first; m != range.second; ++m)
				if (m->second == live[idx]->id) {
					model.erase(m);
					break;
				}
			live.erase(live.begin() + long(idx));
		}
		if (step % 100 == 0)
			check_subtree(&t, t.root, nullptr);
	}
	check_subtree(&t, t.root, nullptr);
	ASSERT_EQ(t.count, model.size());
	// In-order walk: keys as in the model, and equal keys in insertion order.
	auto m = model.begin();
	item *e;
	avl_for_each_element(&t, e, node)
	{
		ASSERT_NE(m, model.end());
		EXPECT_EQ(e->k, m->first);
		EXPECT_EQ(e->id, m->second);
		++m;
	}
	// avl_find returns the first of equal keys.
	for (int k = 0; k < 200; k++) {
		auto r = model.find(k);
		item *f = avl_find_element(&t, &k, f, node);
		EXPECT_EQ(f ? f->id : -1, r == model.end() ? -1 : r->second);
	}
	item *tmp;
	// Each step unlinks the current node, so the walk must have its successor in hand beforehand.
	avl_for_each_element_safe(&t, e, node, tmp) avl_delete(&t, &e->node);
	EXPECT_TRUE(avl_is_empty(&t));
	EXPECT_EQ(t.root, nullptr);
}

TEST(vane_avl, string_keys_duplicates_and_neighbours)
{
	AVL_TREE(t, avl_strcmp, false, nullptr);
	struct named {
		std::string name;
		avl_node node;
	};
	std::vector<std::unique_ptr<named>> items;
	for (const char *n : {"lan", "wan", "guest", "wan6"}) {
		items.push_back(std::make_unique<named>());
		items.back()->name = n;
		items.back()->node.key = items.back()->name.c_str();
		EXPECT_EQ(avl_insert(&t, &items.back()->node), 0);
	}
	named dup;
	dup.name = "wan";
	dup.node.key = dup.name.c_str();
	// Duplicates are off for this tree: the second "wan" is refused and the count stays at 4, so
	// dup can go out of scope without leaving a dangling node.
	EXPECT_EQ(avl_insert(&t, &dup.node), -1);
	EXPECT_EQ(t.count, 4u);

	named *e;
	std::vector<std::string> order;
	avl_for_each_element(&t, e, node) order.push_back(e->name);
	EXPECT_EQ(order, (std::vector<std::string>{"guest", "lan", "wan", "wan6"}));
	EXPECT_EQ(avl_first_element(&t, e, node)->name, "guest");
	EXPECT_EQ(avl_last_element(&t, e, node)->name, "wan6");
	// "m" falls between "lan" and "wan", so the two searches land on different neighbours. "x"
	// sorts after "wan6" and "a" before "guest", which leaves nothing on that side.
	EXPECT_STREQ(static_cast<const char *>(avl_find_lessequal(&t, "m")->key), "lan");
	EXPECT_STREQ(static_cast<const char *>(avl_find_greaterequal(&t, "m")->key), "wan");
	EXPECT_EQ(avl_find_greaterequal(&t, "x"), nullptr);
	EXPECT_EQ(avl_find_lessequal(&t, "a"), nullptr);
	EXPECT_EQ(avl_find(&t, "wan7"), nullptr);
}

namespace {

struct entry {
	std::string key;
	std::string value;
	vtree_node node;
};

std::vector<std::string> vlog;
std::vector<std::unique_ptr<struct entry>> pool; // owns every entry

// Destroys the entry by dropping its owner from the pool; e must not be used afterwards.
void release(entry *e)
{
	std::erase_if(pool, [e](const std::unique_ptr<entry> &p) { return p.get() == e; });
}

void vtree_cb(vtree_tree *, vtree_node *n, vtree_node *o)
{
	auto *en = n ? container_of(n, entry, node) : nullptr;
	auto *eo = o ? container_of(o, entry, node) : nullptr;
	if (en && eo) {
		// The text is built before the release because it reads the value of the entry about to be
		// destroyed.
		vlog.push_back("update " + eo->key + " " + eo->value + "->" + en->value);
		release(en); // keep_old: the new node is dropped
	} else if (en) {
		vlog.push_back("add " + en->key);
	} else {
		vlog.push_back("remove " + eo->key);
		release(eo);
	}
}

entry *make(const char *k, const char *v)
{
	pool.push_back(std::make_unique<entry>());
	entry *e = pool.back().get();
	e->key = k;
	e->value = v;
	return e;
}

} // namespace

TEST(vane_vtree, reload_adds_updates_and_flushes_stale_items)
{
	vtree_tree t;
	vtree_init(&t, avl_strcmp, vtree_cb);
	vlog.clear();
	for (auto *e : {make("lan", "1"), make("wan", "1"), make("guest", "1")})
		vtree_add(&t, &e->node, e->key.c_str());

	// The version goes from 1 to 2. Adding "wan" and "lan" again restamps their old nodes to 2,
	// while "guest" stays at 1 and is what the flush removes.
	vtree_update(&t); // a reload: re-add what is still configured
	for (auto *e : {make("wan", "2"), make("lan", "1"), make("iot", "1")})
		vtree_add(&t, &e->node, e->key.c_str());
	vtree_flush(&t);

	// "lan" is reported as an update although its value is unchanged, since the tree compares keys
	// and not contents.
	EXPECT_EQ(vlog, (std::vector<std::string>{"add lan", "add wan", "add guest", "update wan 1->2",
						  "update lan 1->1", "add iot", "remove guest"}));
	std::vector<std::string> keys;
	entry *e;
	vtree_for_each_element(&t, e, node) keys.push_back(e->key);
	EXPECT_EQ(keys, (std::vector<std::string>{"iot", "lan", "wan"}));

	vtree_flush(&t); // nothing stale now
	EXPECT_EQ(vlog.size(), 7u);
	// Removes the three remaining entries whatever their version, taking the log from 7 to 10
	// lines.
	vtree_flush_all(&t);
	EXPECT_EQ(vlog.size(), 10u);
	EXPECT_TRUE(avl_is_empty(&t.avl));
	EXPECT_TRUE(pool.empty()) << "every entry was handed back exactly once";
}

TEST(vane_vtree, replace_mode_and_report_only_flush)
{
	vtree_tree t;
	// A plain add matches neither branch and is not logged.
	vtree_init(&t, avl_strcmp, [](vtree_tree *, vtree_node *n, vtree_node *o) {
		auto *en = n ? container_of(n, entry, node) : nullptr;
		auto *eo = o ? container_of(o, entry, node) : nullptr;
		if (en && eo) {
			vlog.push_back("replace " + eo->value + "->" + en->value);
			release(eo); // keep_old false: the old node left the tree
		} else if (eo) {
			vlog.push_back("stale " + eo->key);
		}
	});
	t.keep_old = false;
	t.no_delete = true;
	vlog.clear();
	entry *a = make("a", "1");
	vtree_add(&t, &a->node, a->key.c_str());
	entry *a2 = make("a", "2");
	vtree_add(&t, &a2->node, a2->key.c_str());
	entry *found = vtree_find_element(&t, "a", found, node);
	EXPECT_EQ(found, a2);
	vtree_update(&t);
	// The first flush reports "a" and restamps it from 1 to 2, so the second finds nothing stale.
	vtree_flush(&t);
	vtree_flush(&t);
	EXPECT_EQ(vlog, (std::vector<std::string>{"replace 1->2", "stale a"})) << "reported once, kept";
	EXPECT_EQ(t.avl.count, 1u);
	// Deleting directly does not run the callback, so the test has to release the entry itself.
	vtree_delete(&t, &a2->node);
	release(a2);
	EXPECT_TRUE(pool.empty());
}

namespace {

struct sl_item {
	int v;
	safe_list list;
};

struct walk {
	std::vector<int> seen;
	std::vector<sl_item> *items;
	int (*action)(walk *, sl_item *);
	SAFE_LIST(head);
};

int walk_cb(void *ctx, safe_list *l)
{
	auto *w = static_cast<walk *>(ctx);
	auto *it = container_of(l, sl_item, list);
	w->seen.push_back(it->v);
	// A nonzero result ends the walk and becomes the return value of safe_list_for_each, as the
	// "stop early" case shows with 7.
	return w->action ? w->action(w, it) : 0;
}

} // namespace

TEST(vane_safe_list, survives_deletion_from_the_callback)
{
	struct scenario {
		const char *what;
		int (*action)(walk *, sl_item *);
		std::vector<int> seen;
		std::vector<int> left;
	} scenarios[] = {
		{"delete current",
		 [](walk *, sl_item *it) {
			 safe_list_del(&it->list);
			 return 0;
		 },
		 {0, 1, 2, 3},
		 {}},
		{"delete next",
		 [](walk *w, sl_item *it) {
			 if (it->v == 1)
				 safe_list_del(&(*w->items)[2].list);
			 return 0;
		 },
		 {0, 1, 3},
		 {0, 1, 3}},
		{"delete everything at the first",
		 [](walk *w, sl_item *it) {
			 if (it->v == 0)
				 for (auto &x : *w->items)
					 safe_list_del(&x.list);
			 return 0;
		 },
		 {0},
		 {}},
		{"stop early", [](walk *, sl_item *it) { return it->v == 2 ? 7 : 0; }, {0, 1, 2}, {0, 1, 2, 3}},
		{"nested walk deleting current and next",
		 [](walk *w, sl_item *it) {
			 // The outer walk stands on 0 when the inner one starts on the same list. The inner
			 // walk deletes 1 and 2 on reaching 1, so the outer walk must resume at 3 and not at
			 // the removed 1.
			 if (it->v != 0)
				 return 0;
			 walk inner;
			 inner.items = w->items;
			 inner.action = [](walk *iw, sl_item *x) {
				 if (x->v == 1) {
					 safe_list_del(&x->list);
					 safe_list_del(&(*iw->items)[2].list);
				 }
				 return 0;
			 };
			 safe_list_for_each(&w->head, walk_cb, &inner);
			 return 0;
		 },
		 {0, 3},
		 {0, 3}},
	};
	for (auto &s : scenarios) {
		// The size is fixed up front because the list links point into these elements; a
		// reallocation would leave them dangling.
		std::vector<sl_item> items(4);
		walk w;
		w.items = &items;
		w.action = s.action;
		for (int i = 0; i < 4; i++) {
			items[size_t(i)].v = i;
			safe_list_add(&items[size_t(i)].list, &w.head);
		}
		int ret = safe_list_for_each(&w.head, walk_cb, &w);
		EXPECT_EQ(w.seen, s.seen) << s.what;
		std::vector<int> left;
		sl_item *it;
		// Walks the real list, which shows that deleted items are unlinked and not merely skipped.
		list_for_each_entry(it, &w.head.list, list.list) left.push_back(it->v);
		EXPECT_EQ(left, s.left) << s.what;
		EXPECT_EQ(ret, std::string(s.what) == "stop early" ? 7 : 0);
		for (auto &x : items)
			EXPECT_EQ(x.list.i, nullptr) << s.what << ": iterator left registered";
		EXPECT_EQ(w.head.i, nullptr);
	}
}
