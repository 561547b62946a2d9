// A shift-reduce parser with operator precedence over an explicit stack of
// at most 99 symbols. Before a token that cannot follow, it reduces what can
// be reduced and then drops the token, so that "n n" reads as "n".
#include "plural.hpp"

#include <array>
#include <climits>
#include <cstdint>

namespace rore_tmpl {

namespace {

// Turns a catalog header and a count into a plural-form index, calculating the formula while
// reading it, with no syntax tree in between. plural_index cuts the formula out of the header and
// hands it to plural_eval, which pulls tokens from a lexer and feeds them to a parser. The lexer
// has already put the count in place of n, so the parser sees just numbers and operators. Its
// stack holds what is still waiting, and finish gives the value once a single operand remains. A
// parser serves one formula.
enum class tok : std::uint8_t {
	num, // n or a number
	lparen,
	rparen,
	quest,
	colon,
	oror,
	andand,
	eq,
	ne,
	lt,
	le,
	gt,
	ge,
	plus,
	minus,
	mul,
	div,
	mod,
	bang,
	end,
	bad,
};

struct token {
	tok kind;
	std::uint32_t value;
};

class lexer {
      public:
	// n is kept as its 32-bit pattern: -1 becomes 0xFFFFFFFF and turns negative again where apply
	// casts to signed.
	lexer(std::string_view text, std::uint32_t n) : text_(text), n_(n) {}

	token next()
	{
		while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t'))
			++pos_;
		if (pos_ >= text_.size())
			return {tok::end, 0};
		char c = text_[pos_++];
		// Consumes the second character only when it matches: "<5" yields lt and leaves the 5
		// unread, a lone "&" yields bad.
		auto two = [&](char second, tok yes, tok no) {
			if (pos_ < text_.size() && text_[pos_] == second) {
				++pos_;
				return token{yes, 0};
			}
			return token{no, 0};
		};
		if (c >= '0' && c <= '9') {
			std::uint32_t v = static_cast<std::uint32_t>(c - '0');
			while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9')
				v = v * 10 + static_cast<std::uint32_t>(text_[pos_++] - '0');
			return {tok::num, v};
		}
		switch (c) {
		case 'n':
			return {tok::num, n_};
		case '(':
			return {tok::lparen, 0};
		case ')':
			return {tok::rparen, 0};
		case '?':
			return {tok::quest, 0};
		case ':':
			return {tok::colon, 0};
		case '+':
			return {tok::plus, 0};
		case '-':
			return {tok::minus, 0};
		case '*':
			return {tok::mul, 0};
		case '/':
			return {tok::div, 0};
		case '%':
			return {tok::mod, 0};
		case '|':
			return two('|', tok::oror, tok::bad);
		case '&':
			return two('&', tok::andand, tok::bad);
		case '=':
			return two('=', tok::eq, tok::bad);
		case '!':
			return two('=', tok::ne, tok::bang);
		case '<':
			return two('=', tok::le, tok::lt);
		case '>':
			return two('=', tok::ge, tok::gt);
		default:
			return {tok::bad, 0};
		}
	}

      private:
	std::string_view text_;
	std::size_t pos_ = 0;
	std::uint32_t n_;
};

// Binding strength of a binary operator (0: not one).
int binary_prec(tok t)
{
	switch (t) {
	case tok::oror:
		return 2;
	case tok::andand:
		return 3;
	case tok::eq:
	case tok::ne:
		return 4;
	case tok::lt:
	case tok::le:
	case tok::gt:
	case tok::ge:
		return 5;
	case tok::plus:
	case tok::minus:
		return 6;
	case tok::mul:
	case tok::div:
	case tok::mod:
		return 7;
	default:
		return 0;
	}
}

constexpr int prec_cond = 1;

struct symbol {
	bool operand;
	tok op; // for operators
	std::uint32_t value;
};

class parser {
      public:
	// false: no result (overflow, division by zero).
	bool feed(token t)
	{
		// The top of the stack decides what fits. At the start or after an operator a binary
		// operator is dropped, so "-1" reads as 1.
		if (!top_is_operand()) {
			// An operand is expected.
			if (t.kind == tok::num)
				return push({true, tok::num, t.value}) && reduce_prefix();
			if (t.kind == tok::lparen || t.kind == tok::bang)
				return push({false, t.kind, 0});
			return true; // discarded
		}
		int p = binary_prec(t.kind);
		if (p) {
			// Equal strength reduces first, which makes operators left-associative: in "10-3-2"
			// the second "-" turns 10-3 into 7 before it is pushed, giving 5. In "1+2*3" the "*"
			// leaves the weaker "+" waiting.
			if (!reduce_while(p))
				return false;
			return push({false, t.kind, 0});
		}
		if (t.kind == tok::quest) {
			// Leaves a finished conditional alone, so that a "?" in the else branch nests to the
			// right: "n==1 ? 0 : n==2 ? 1 : 2" tests n==2 only as the else value.
			if (!reduce_while(prec_cond + 1))
				return false;
			return push({false, tok::quest, 0});
		}
		if (t.kind == tok::colon) {
			// Completes a conditional nested in the middle branch, which brings the outer "?" back
			// to just below the top.
			if (!reduce_all())
				return false;
			if (below_top() == tok::quest)
				return push({false, tok::colon, 0});
			return reduce_all(); // then discarded
		}
		if (t.kind == tok::rparen) {
			if (!reduce_all())
				return false;
			if (below_top() == tok::lparen) {
				if (size_ >= depth)
					return false; // no room to shift the ")"
				std::uint32_t v = stack_[size_ - 1].value;
				size_ -= 2;
				return push({true, tok::num, v}) && reduce_prefix();
			}
			return true; // discarded
		}
		// n or a number, ( or !, after an operand.
		return reduce_all();
	}

	std::optional<std::uint32_t> finish()
	{
		// An empty formula, a trailing operator, an open "(" or a "?" without its ":" does not
		// come down to one operand and has no value.
		if (!top_is_operand() || !reduce_all() || size_ != 1)
			return std::nullopt;
		return stack_[0].value;
	}

      private:
	// The start state takes one of the 100 entries.
	static constexpr std::size_t depth = 99;
	std::array<symbol, depth> stack_{};
	std::size_t size_ = 0;

	bool push(symbol s)
	{
		if (size_ >= depth)
			return false;
		stack_[size_++] = s;
		return true;
	}
	bool top_is_operand() const { return size_ && stack_[size_ - 1].operand; }
	tok below_top() const { return size_ >= 2 ? stack_[size_ - 2].op : tok::end; }

	// Applies pending "!" to the operand on top.
	bool reduce_prefix()
	{
		// Runs as soon as an operand is pushed, so "!" binds tighter than the binary operators.
		// With n = 5, "!!n" goes from 5 to 0 to 1.
		while (size_ >= 2 && !stack_[size_ - 2].operand && stack_[size_ - 2].op == tok::bang) {
			std::uint32_t v = stack_[size_ - 1].value == 0 ? 1u : 0u;
			size_ -= 2;
			stack_[size_++] = {true, tok::num, v};
		}
		return true;
	}

	// Reduces binary operators (and complete conditionals) that bind at
	// least as tightly as `min`.
	bool reduce_while(int min)
	{
		for (;;) {
			if (size_ < 3 || !stack_[size_ - 1].operand)
				return true;
			// An open "(" or a "?" still without its ":" has no strength here and stops the loop,
			// so nothing is reduced across it.
			tok op = stack_[size_ - 2].op;
			if (stack_[size_ - 2].operand)
				return true;
			int p = binary_prec(op);
			if (p && p >= min) {
				if (!stack_[size_ - 3].operand)
					return true;
				std::uint32_t r;
				if (!apply(op, stack_[size_ - 3].value, stack_[size_ - 1].value, r))
					return false;
				size_ -= 3;
				stack_[size_++] = {true, tok::num, r};
				continue;
			}
			if (op == tok::colon && prec_cond >= min && size_ >= 5 && stack_[size_ - 3].operand &&
			    stack_[size_ - 4].op == tok::quest && !stack_[size_ - 4].operand &&
			    stack_[size_ - 5].operand) {
				std::uint32_t r =
					stack_[size_ - 5].value ? stack_[size_ - 3].value : stack_[size_ - 1].value;
				size_ -= 5;
				stack_[size_++] = {true, tok::num, r};
				continue;
			}
			return true;
		}
	}
	bool reduce_all() { return reduce_while(prec_cond); }

	static bool apply(tok op, std::uint32_t a, std::uint32_t b, std::uint32_t &r)
	{
		auto sa = static_cast<std::int32_t>(a), sb = static_cast<std::int32_t>(b);
		switch (op) {
		// Both sides are numbers by now, so there is no short circuit: "n==0 || 10/n" has no
		// result for n = 0.
		case tok::oror:
			r = (a || b) ? 1 : 0;
			return true;
		case tok::andand:
			r = (a && b) ? 1 : 0;
			return true;
		case tok::eq:
			r = a == b ? 1 : 0;
			return true;
		case tok::ne:
			r = a != b ? 1 : 0;
			return true;
		case tok::lt:
			r = sa < sb ? 1 : 0;
			return true;
		case tok::le:
			r = sa <= sb ? 1 : 0;
			return true;
		case tok::gt:
			r = sa > sb ? 1 : 0;
			return true;
		case tok::ge:
			r = sa >= sb ? 1 : 0;
			return true;
		case tok::plus:
			r = a + b;
			return true;
		case tok::minus:
			r = a - b;
			return true;
		case tok::mul:
			r = a * b;
			return true;
		case tok::div:
		case tok::mod:
			if (b == 0)
				return false;
			// This quotient overflows a signed 32-bit integer, which C++ leaves undefined, so the
			// wrapped result is set by hand.
			if (sa == INT32_MIN && sb == -1) {
				r = op == tok::div ? a : 0;
				return true;
			}
			r = static_cast<std::uint32_t>(op == tok::div ? sa / sb : sa % sb);
			return true;
		default:
			return false;
		}
	}
};

} // namespace

std::optional<std::int32_t> plural_eval(std::string_view formula, std::int32_t n)
{
	lexer lex(formula, static_cast<std::uint32_t>(n));
	parser p;
	for (;;) {
		token t = lex.next();
		if (t.kind == tok::bad)
			return std::nullopt;
		if (t.kind == tok::end)
			break;
		if (!p.feed(t))
			return std::nullopt;
	}
	auto r = p.finish();
	if (!r)
		return std::nullopt;
	return static_cast<std::int32_t>(*r);
}

int plural_index(std::string_view header, std::int32_t n)
{
	int fallback = n != 1 ? 1 : 0;
	constexpr std::string_view key = "plural=";
	// The "nplurals=" field does not match, since an "s" follows "plural" there. The 8 stands for
	// the 7 bytes of the key and at least one of the formula.
	for (std::size_t i = 0; i + 8 <= header.size(); ++i) {
		if (header.compare(i, key.size(), key) != 0)
			continue;
		std::string_view f = header.substr(i + key.size());
		auto stop = f.find_first_of(std::string_view(";\n\0", 3));
		if (stop != std::string_view::npos)
			f = f.substr(0, stop);
		auto r = plural_eval(f, n);
		if (!r || *r < 0)
			return fallback;
		// rmo_canon_hash forms no key for an index of 100 or more, so larger results need not be
		// told apart.
		return *r >= 100 ? 100 : static_cast<int>(*r);
	}
	return fallback;
}

} // namespace rore_tmpl
