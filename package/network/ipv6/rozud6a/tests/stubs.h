// Stand-ins for the transaction engine and the status script: the unit
// tests see which nested transactions and script calls the handlers ask for.
#pragma once

#include <string>
#include <vector>

#include "rozud6a.h"

struct stub_record {
	std::vector<int> requests;        // nested transactions, by message type
	std::vector<std::string> scripts; // script states
	int request_result = 1;
};
extern stub_record stubs;
