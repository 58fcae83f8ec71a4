local greeting = require "greeting"

greetedAt = greeting.text("Zephyn")
