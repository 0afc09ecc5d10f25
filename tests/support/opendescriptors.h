#pragma once

// How many file descriptors this process has open now.
int openDescriptors();
