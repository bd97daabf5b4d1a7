// The stand-in page of tests/page, embedded for the tests whatever page the program embeds.
#pragma once
#include "shell/assets.hpp"

const tovik::AssetTable& tovik_test_page_assets();
