#pragma once
// The whole kit.
#include <velk/async/broadcast.hpp>
#include <velk/async/cancel.hpp>
#include <velk/async/clock.hpp>
#include <velk/async/doorbell.hpp>
#include <velk/async/interval.hpp>
#include <velk/async/memory.hpp>
#include <velk/async/mutex.hpp>
#include <velk/async/oneshot.hpp>
#include <velk/async/owner.hpp>
#include <velk/async/runtime.hpp>
#include <velk/async/rwlock.hpp>
#include <velk/async/select.hpp>
#include <velk/async/semaphore.hpp>
#include <velk/async/spawn.hpp>
#include <velk/async/task.hpp>
#include <velk/async/watch.hpp>
