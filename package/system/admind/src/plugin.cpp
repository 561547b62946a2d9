#include "admind.h"
namespace admind {
bool plugin_init()
{
	return true;
}
void plugin_done() {}
} // namespace admind
