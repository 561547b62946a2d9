#include "admind.h"
namespace admind {
bool file_init()
{
	return true;
}
} // namespace admind
