import { createPinia } from 'pinia'
import { createApp } from 'vue'
import App from './App.vue'
import { useI18nStore } from './stores/i18n'
import { useThemeStore } from './stores/theme'
import './style.css'

const app = createApp(App)
app.use(createPinia())
useThemeStore().applyTheme()
const i18n = useI18nStore()
// Writes the locale key and the document language even on the first start.
i18n.setLocale(i18n.locale)
document.addEventListener('contextmenu', (event) => event.preventDefault())
app.mount('#app')
