-- The info provider: one section above the Plug-in Manager's own, one below.
local provider = {}

function provider.startDialog(props)
  props.greeting = "Hello from " .. _PLUGIN.id
end

function provider.sectionsForTopOfDialog(f, props)
  return {
    {
      title = "Info Provider",
      f:row { f:static_text { title = props.greeting } },
    },
  }
end

function provider.sectionsForBottomOfDialog(f, props)
  return {
    {
      title = "About",
      f:row { f:static_text { title = "A sample plug-in for the Zephyn SDK." } },
    },
  }
end

function provider.endDialog(props)
  props.greeting = nil
end

return provider
