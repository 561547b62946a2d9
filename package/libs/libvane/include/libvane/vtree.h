// Versioned ordered list: a configuration reload re-adds every item it still
// wants, then flushes whatever was not re-added. The update callback sees both
// sides of each change:
//   update(tree, new, nullptr)  a new key was inserted;
//   update(tree, new, old)      an existing key was re-added;
//   update(tree, nullptr, old)  a key went away (flush).
#pragma once

#include <libvane/avl.h>

struct vtree_tree;
struct vtree_node {
	struct avl_node avl;
	int version;
};

typedef void (*vtree_update_cb)(struct vtree_tree *tree, struct vtree_node *node_new, struct vtree_node *node_old);

struct vtree_tree {
	struct avl_tree avl;
	vtree_update_cb update;
	int version;
	// true (the default): on an equal key the old node stays in the tree and the
	// new one is not inserted (the callback frees it if it must).
	// false: the new node replaces the old one, which the callback frees.
	bool keep_old;
	// true: stale nodes are reported by vtree_flush but stay in the tree.
	bool no_delete;
};

void vtree_init(struct vtree_tree *tree, avl_tree_comp cmp, vtree_update_cb update);

// Inserts `node` under `key`, or reports it against the node already there
// (see keep_old). The node is stamped with the tree's current version.
void vtree_add(struct vtree_tree *tree, struct vtree_node *node, const void *key);

// Removes `node` without calling the update callback.
void vtree_delete(struct vtree_tree *tree, struct vtree_node *node);

// Starts a new generation: nodes not re-added before vtree_flush are stale.
void vtree_update(struct vtree_tree *tree);

// update(nullptr, old) for every node older than the current version; each is
// unlinked before its callback runs, so the callback may free it.
void vtree_flush(struct vtree_tree *tree);

// update(nullptr, old) for every node, removing all.
void vtree_flush_all(struct vtree_tree *tree);

#define vtree_for_each_element(tree, element, member) avl_for_each_element(&(tree)->avl, element, member.avl)
#define vtree_for_each_element_safe(tree, element, member, tmp) \
	avl_for_each_element_safe(&(tree)->avl, element, member.avl, tmp)
#define vtree_find_element(tree, key, element, member)                         \
	((__typeof__(element))avl_node_to_element(avl_find(&(tree)->avl, key), \
						  offsetof(__typeof__(*(element)), member.avl)))
