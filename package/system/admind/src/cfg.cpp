#include "admind.h"
namespace admind {
bool cfg_init()
{
	return true;
}
void cfg_done() {}
void cfg_session_gone(const std::string &) {}
} // namespace admind
