// Ordered tree of intrusive records (an AVL tree), keyed through the tree's
// compare function. Nodes are also kept on an ordered list, so in-order
// iteration is a plain list walk and stays valid while the tree rebalances.
#pragma once

#include <cstddef>
#include <libvane/list.h>

// <0, 0, >0 like strcmp; `ptr` is the tree's cmp_ptr.
typedef int (*avl_tree_comp)(const void *k1, const void *k2, void *ptr);

struct avl_node {
	struct list_head list; // position in key order
	struct avl_node *parent;
	struct avl_node *left;
	struct avl_node *right;
	int height;
	const void *key; // set by the caller before avl_insert
};

struct avl_tree {
	struct list_head list_head; // every node, in key order
	struct avl_node *root;
	unsigned int count;
	bool allow_dups;
	avl_tree_comp comp;
	void *cmp_ptr;
};

#define AVL_TREE_INIT(name, _comp, _allow_dups, _ptr)                                \
	{                                                                            \
		LIST_HEAD_INIT(name.list_head), nullptr, 0, _allow_dups, _comp, _ptr \
	}
#define AVL_TREE(name, _comp, _allow_dups, _ptr) struct avl_tree name = AVL_TREE_INIT(name, _comp, _allow_dups, _ptr)

void avl_init(struct avl_tree *tree, avl_tree_comp comp, bool allow_dups, void *ptr);

// Inserts `node` (node->key must be set). Returns 0, or -1 when the key is
// already present and the tree does not allow duplicates (node untouched).
// Duplicates are placed after the equal keys already in the tree.
int avl_insert(struct avl_tree *tree, struct avl_node *node);

// Unlinks `node`, which must be in `tree`. The node's memory stays the caller's.
void avl_delete(struct avl_tree *tree, struct avl_node *node);

// The first node (in order) whose key equals `key`, or nullptr.
struct avl_node *avl_find(const struct avl_tree *tree, const void *key);
// The greatest node whose key is <= `key` / the smallest with key >= `key`.
struct avl_node *avl_find_lessequal(const struct avl_tree *tree, const void *key);
struct avl_node *avl_find_greaterequal(const struct avl_tree *tree, const void *key);

// Compares keys as NUL-terminated strings.
int avl_strcmp(const void *k1, const void *k2, void *ptr);

static inline bool avl_is_empty(const struct avl_tree *tree)
{
	return tree->count == 0;
}

static inline void *avl_node_to_element(struct avl_node *node, size_t offset)
{
	return node ? (void *)((char *)node - offset) : nullptr;
}

// The record holding `member` whose key equals `key`, or nullptr.
#define avl_find_element(tree, key, element, member) \
	((__typeof__(element))avl_node_to_element(avl_find(tree, key), offsetof(__typeof__(*(element)), member)))

// First / last record in key order; the tree must not be empty.
#define avl_first_element(tree, element, member) \
	container_of((tree)->list_head.next, __typeof__(*(element)), member.list)
#define avl_last_element(tree, element, member) \
	container_of((tree)->list_head.prev, __typeof__(*(element)), member.list)
#define avl_next_element(element, member) container_of((element)->member.list.next, __typeof__(*(element)), member.list)
#define avl_prev_element(element, member) container_of((element)->member.list.prev, __typeof__(*(element)), member.list)

#define avl_for_each_element(tree, element, member) list_for_each_entry(element, &(tree)->list_head, member.list)
#define avl_for_each_element_reverse(tree, element, member) \
	list_for_each_entry_reverse(element, &(tree)->list_head, member.list)
// Safe against avl_delete (and free) of the current element.
#define avl_for_each_element_safe(tree, element, member, tmp) \
	list_for_each_entry_safe(element, tmp, &(tree)->list_head, member.list)

// Empties the tree without touching the nodes (the caller frees them).
void avl_remove_all_elements_unsafe(struct avl_tree *tree);
