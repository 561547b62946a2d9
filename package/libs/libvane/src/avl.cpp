// Height-balanced binary tree with parent links. Every node is also on the
// tree's ordered list, which is what iteration walks.
#include <libvane/avl.h>

#include <cstring>

namespace {

// An absent subtree counts as 0, which gives a leaf height 1.
int height(const avl_node *n)
{
	return n ? n->height : 0;
}

void update_height(avl_node *n)
{
	int l = height(n->left), r = height(n->right);
	n->height = (l > r ? l : r) + 1;
}

// Positive when the left side is deeper, negative when the right side is.
int balance(const avl_node *n)
{
	return height(n->left) - height(n->right);
}

// Points whatever referred to `old` (its parent's child link or the root) at `repl`.
void replace_child(avl_tree *tree, avl_node *parent, avl_node *old, avl_node *repl)
{
	if (!parent)
		tree->root = repl;
	else if (parent->left == old)
		parent->left = repl;
	else
		parent->right = repl;
	if (repl)
		repl->parent = parent;
}

// Lifts x's right child y, which must exist, into x's place. The old left subtree of y holds keys
// between the two, so it becomes x's right subtree. The height of x is updated first because y now
// sits above it and depends on it.
avl_node *rotate_left(avl_tree *tree, avl_node *x)
{
	avl_node *y = x->right;
	replace_child(tree, x->parent, x, y);
	x->right = y->left;
	if (x->right)
		x->right->parent = x;
	y->left = x;
	x->parent = y;
	update_height(x);
	update_height(y);
	return y;
}

avl_node *rotate_right(avl_tree *tree, avl_node *x)
{
	avl_node *y = x->left;
	replace_child(tree, x->parent, x, y);
	x->left = y->right;
	if (x->left)
		x->left->parent = x;
	y->right = x;
	x->parent = y;
	update_height(x);
	update_height(y);
	return y;
}

// Restores the balance from `n` up to the root.
void rebalance(avl_tree *tree, avl_node *n)
{
	// A rotation leaves n at the new top of its subtree, so the step to n->parent goes on from the
	// right place.
	while (n) {
		update_height(n);
		int b = balance(n);
		if (b > 1) {
			// A left child that leans right needs a rotation of its own first. With 3 at the top,
			// 1 to its left and 2 to the right of 1, turning 1 left gives the chain 3, 2, 1, and
			// turning 3 right then puts 2 on top.
			if (balance(n->left) < 0)
				rotate_left(tree, n->left);
			n = rotate_right(tree, n);
		} else if (b < -1) {
			if (balance(n->right) > 0)
				rotate_right(tree, n->right);
			n = rotate_left(tree, n);
		}
		n = n->parent;
	}
}

// The first node whose key is >= key.
avl_node *first_ge(const avl_tree *tree, const void *key)
{
	avl_node *n = tree->root, *best = nullptr;
	while (n) {
		// Going left on equality as well makes this find the first of several equal keys.
		if (tree->comp(key, n->key, tree->cmp_ptr) <= 0) {
			best = n;
			n = n->left;
		} else {
			n = n->right;
		}
	}
	return best;
}

// The last node whose key is <= key.
avl_node *last_le(const avl_tree *tree, const void *key)
{
	avl_node *n = tree->root, *best = nullptr;
	while (n) {
		if (tree->comp(key, n->key, tree->cmp_ptr) >= 0) {
			best = n;
			n = n->right;
		} else {
			n = n->left;
		}
	}
	return best;
}

} // namespace

void avl_init(avl_tree *tree, avl_tree_comp comp, bool allow_dups, void *ptr)
{
	INIT_LIST_HEAD(&tree->list_head);
	tree->root = nullptr;
	tree->count = 0;
	tree->allow_dups = allow_dups;
	tree->comp = comp;
	tree->cmp_ptr = ptr;
}

int avl_strcmp(const void *k1, const void *k2, void *)
{
	return strcmp(static_cast<const char *>(k1), static_cast<const char *>(k2));
}

int avl_insert(avl_tree *tree, avl_node *node)
{
	node->left = node->right = nullptr;
	node->height = 1;
	avl_node *parent = nullptr, *n = tree->root;
	int c = 0;
	while (n) {
		c = tree->comp(node->key, n->key, tree->cmp_ptr);
		// The tree and its list are still untouched here, so a refused duplicate changes only the
		// fields of the new node.
		if (c == 0 && !tree->allow_dups)
			return -1;
		parent = n;
		n = c < 0 ? n->left : n->right; // equal keys go after
	}
	node->parent = parent;
	if (!parent) {
		tree->root = node;
		list_add(&node->list, &tree->list_head);
	} else if (c < 0) {
		parent->left = node;
		// A new left child comes directly before its parent in key order, and a new right child
		// directly after it, so the list stays sorted without a search.
		list_add_tail(&node->list, &parent->list); // just before parent
	} else {
		parent->right = node;
		list_add(&node->list, &parent->list); // just after parent
	}
	tree->count++;
	rebalance(tree, parent);
	return 0;
}

void avl_delete(avl_tree *tree, avl_node *node)
{
	avl_node *fix;
	if (node->left && node->right) {
		// Swap in the in-order successor (leftmost of the right subtree).
		avl_node *s = node->right;
		while (s->left)
			s = s->left;
		if (s->parent == node) {
			// The variable fix is the lowest node whose subtree changed, where rebalancing has to
			// start. The stale height of s is recomputed on that walk, as s is fix itself or lies
			// above it.
			fix = s;
		} else {
			fix = s->parent;
			fix->left = s->right;
			if (s->right)
				s->right->parent = fix;
			s->right = node->right;
			s->right->parent = s;
		}
		s->left = node->left;
		s->left->parent = s;
		replace_child(tree, node->parent, node, s);
	} else {
		// With at most one child, that child or null takes the node's place.
		avl_node *child = node->left ? node->left : node->right;
		fix = node->parent;
		replace_child(tree, node->parent, node, child);
	}
	list_del(&node->list);
	node->parent = node->left = node->right = nullptr;
	tree->count--;
	rebalance(tree, fix);
}

avl_node *avl_find(const avl_tree *tree, const void *key)
{
	avl_node *n = first_ge(tree, key);
	// The nearest key that is not smaller may still be greater, so equality is checked separately.
	return n && tree->comp(key, n->key, tree->cmp_ptr) == 0 ? n : nullptr;
}

avl_node *avl_find_lessequal(const avl_tree *tree, const void *key)
{
	return last_le(tree, key);
}

avl_node *avl_find_greaterequal(const avl_tree *tree, const void *key)
{
	return first_ge(tree, key);
}

void avl_remove_all_elements_unsafe(avl_tree *tree)
{
	// Only the tree header is reset. The nodes are neither visited nor freed and keep their old
	// links, while the comparison settings stay in force for new inserts.
	INIT_LIST_HEAD(&tree->list_head);
	tree->root = nullptr;
	tree->count = 0;
}
