/*
 * Keeps an AVL tree whose nodes carry a version stamp, so that a reload can bump the version, add
 * the current items again and flush whatever was not restamped. The update callback gets (new,
 * null) for an add, (new, old) for a repeated key and (null, old) for a removal.
 */
#include <libvane/vtree.h>

void vtree_init(vtree_tree *tree, avl_tree_comp cmp, vtree_update_cb update)
{
	avl_init(&tree->avl, cmp, false, nullptr);
	tree->update = update;
	tree->version = 1;
	tree->keep_old = true;
	tree->no_delete = false;
}

void vtree_add(vtree_tree *tree, vtree_node *node, const void *key)
{
	node->avl.key = key;
	node->version = tree->version;
	avl_node *found = avl_find(&tree->avl, key);
	if (!found) {
		avl_insert(&tree->avl, &node->avl);
		if (tree->update)
			tree->update(tree, node, nullptr);
		return;
	}
	auto *old = container_of(found, vtree_node, avl);
	if (tree->keep_old) {
		// Restamping spares the old node from the next flush; the new node stays out of the tree
		// and is left to the callback.
		old->version = tree->version;
	} else {
		// The new node takes the old one's place before the callback frees it.
		avl_delete(&tree->avl, &old->avl);
		avl_insert(&tree->avl, &node->avl);
	}
	if (tree->update)
		tree->update(tree, node, old);
}

void vtree_delete(vtree_tree *tree, vtree_node *node)
{
	avl_delete(&tree->avl, &node->avl);
}

void vtree_update(vtree_tree *tree)
{
	tree->version++;
}

void vtree_flush(vtree_tree *tree)
{
	vtree_node *node, *tmp;
	avl_for_each_element_safe(&tree->avl, node, avl, tmp)
	{
		if (node->version == tree->version)
			continue;
		// Unlinking comes before the callback, which may free the node. With no_delete the restamp
		// makes a stale node reported once per version.
		if (tree->no_delete)
			node->version = tree->version;
		else
			avl_delete(&tree->avl, &node->avl);
		if (tree->update)
			tree->update(tree, nullptr, node);
	}
}

void vtree_flush_all(vtree_tree *tree)
{
	vtree_node *node, *tmp;
	avl_for_each_element_safe(&tree->avl, node, avl, tmp)
	{
		avl_delete(&tree->avl, &node->avl);
		if (tree->update)
			tree->update(tree, nullptr, node);
	}
}
