#pragma once

// Lets the end-to-end tests stop a process at a chosen point, so that they can
// kill it there or watch what the other process does meanwhile. The point and
// the pause come from the environment variable KAVRO_TEST_PAUSE
// ("<point>:<milliseconds>"); without it nothing pauses.
namespace TestSeam
{
void pause(const char* point);
}
