#include "markdown/markdown.hpp"
